// The aggregates of one baked tree: one pass over its resources (bundle order, so each namespace
// is one run), keeping counts and bytes per namespace and kind, the size histogram, the distinct
// contents and bounded lists of the largest resources.
#include "wendlecrow/tools/report/model.hpp"

#include <fmt/format.h>

#include <bit>
#include <map>
#include <unordered_set>

#include "leading.hpp"
#include "wendlecrow/dat/walk.hpp"
#include "wendlecrow/tools/packsplit/boot_area.hpp"

namespace wendlecrow::tools::report {
namespace {

using manifest::TreeResource;

// Cell-namespace kinds, after the 256 top-byte codes.
constexpr KindCode kLandblockRecords = 0x100;
constexpr KindCode kLandblockInfo = 0x101;
constexpr KindCode kCell = 0x102;
// One past the last code in use; kind_name takes anything from here on as out of range.
constexpr std::size_t kKindCodes = 0x103;

// Larger first; among equal sizes the earlier resource in bundle order (pointers into one vector).
struct Larger {
  bool operator()(const TreeResource* a, const TreeResource* b) const {
    return a->size != b->size ? a->size > b->size : a < b;
  }
};
using Largest = Leading<const TreeResource*, Larger>;

// One namespace's run of resources, per kind.
class NamespaceRun {
 public:
  // cell_ has to stay declared before stats_: members are initialized in declaration order, and
  // the label must be tested before it is moved away.
  explicit NamespaceRun(std::string label)
      : cell_(is_cell_namespace(label)), stats_{std::move(label), {}, {}} {}

  void add(const TreeResource& resource) {
    const KindCode kind = kind_of(cell_, resource.file_id);
    stats_.all.add(resource.size);
    // The first resource of a kind creates its slot here, with an empty tally and its own bounded
    // list of largest resources.
    Kind& slot = kinds_[kind];
    slot.all.add(resource.size);
    slot.largest.offer(&resource);
  }

  const std::string& label() const { return stats_.label; }

  // The map is ordered by code, so kinds come out in ascending order, with the cell kinds after
  // the top-byte ones. The run is used up by this call.
  NamespaceStats finish() && {
    for (auto& [kind, slot] : kinds_) {
      stats_.kinds.push_back({kind, slot.all, std::move(slot.largest).sorted()});
    }
    return std::move(stats_);
  }

 private:
  struct Kind {
    Tally all;
    Largest largest{LARGEST_PER_KIND};
  };
  bool cell_;
  NamespaceStats stats_;
  std::map<KindCode, Kind> kinds_;
};

}  // namespace

bool is_cell_namespace(std::string_view label) { return label == BOOT_CELL_NAMESPACE; }

// Outside the cell namespace the top byte is the kind, so 0x06001234 gives 0x06. In it the low 16
// bits decide, and whatever is not one of the two landblock ids is a cell.
KindCode kind_of(bool cell_namespace, std::uint32_t file_id) {
  if (!cell_namespace) return file_id >> 24;
  switch (file_id & 0xFFFF) {
    case LANDBLOCK_RECORDS_ID:
      return kLandblockRecords;
    case LANDBLOCK_INFO_ID:
      return kLandblockInfo;
    default:
      return kCell;
  }
}

std::string kind_name(KindCode kind) {
  switch (kind) {
    case dat::GFX_OBJ_KIND:
      return "GfxObj";
    case dat::SETUP_MODEL_KIND:
      return "SetupModel";
    case 0x04:
      return "Palette";
    case 0x05:
      return "SurfaceTexture";
    case 0x06:
      return "Texture";
    case 0x08:
      return "Surface";
    case kLandblockRecords:
      return "LandblockRecords";
    case kLandblockInfo:
      return "LandblockInfo";
    case kCell:
      return "Cell";
    default:
      // An unnamed code such as 0x07 prints as "0x07", one past the table such as 300 as "kind
      // 300".
      return kind < kKindCodes ? fmt::format("0x{:02X}", kind) : fmt::format("kind {}", kind);
  }
}

// The number of bits needed to write the size: 0 gives 0, 1 gives 1, and 1024 to 2047 give 11. The
// largest 64-bit sizes give 64, so the array needs 65 buckets to take any size.
std::size_t histogram_bucket(std::uint64_t size) { return std::bit_width(size); }

// Fills in what the resources alone can tell; the boot, record, packs, directory and generated_at
// fields are left for the caller. The summary keeps pointers into tree.resources, so the tree must
// outlive it.
TreeSummary summarize(const manifest::BakedTree& tree, std::string location) {
  TreeSummary summary;
  summary.location = std::move(location);
  summary.version = tree.version;
  Largest largest(LARGEST_LISTED);
  std::unordered_set<std::string_view> contents;
  contents.reserve(tree.resources.size());
  std::optional<NamespaceRun> run;
  for (const TreeResource& resource : tree.resources) {
    // A change of label closes the run. This relies on bundle order: a namespace whose resources
    // were split up would get two entries.
    if (!run || run->label() != resource.namespace_) {
      if (run) summary.namespaces.push_back(std::move(*run).finish());
      run.emplace(resource.namespace_);
    }
    run->add(resource);
    summary.resources.add(resource.size);
    summary.histogram[histogram_bucket(resource.size)].add(resource.size);
    largest.offer(&resource);
    if (contents.insert(resource.shard).second) summary.contents.add(resource.size);
  }
  // No later label closes the last run, so it is finished here; an empty tree has none.
  if (run) summary.namespaces.push_back(std::move(*run).finish());
  summary.largest = std::move(largest).sorted();
  return summary;
}

}  // namespace wendlecrow::tools::report
