// How well the packs of a bake serve area loads: lays a world's contents out as `--packs` does
// (a content shared by several areas placed with the first) and, for comparison, with every
// shared content in one common run ahead of the areas; then, for areas around landblocks drawn
// with a fixed seed (the 3x3 landblocks around each, as a client entering it needs them, minus
// what the boot pack holds), counts the byte ranges a reader makes (neighbours joined across
// gaps of up to 64 KiB, ranges under 4 MiB, as the web reader does) and the bytes they carry.
//
//   pack_layout (--input ARCHIVE | --eor-portal P [--eor-cell C] [--eor-local L]) [--areas N]
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/tools/packsplit/boot.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"
#include "wendlecrow/tools/packsplit/packs.hpp"

using namespace wendlecrow;
using manifest::ShardDigest;

namespace {

// Caps only the joining of neighbours: a single content longer than this still counts as one range
// of its own.
constexpr std::uint64_t RANGE_MAX_BYTES = 4 << 20;
// Held in bytes and replaced by `--gap`, which also takes bytes; the summary in main shifts it
// down to KiB, so the default 65536 prints as 64.
std::uint64_t range_gap_bytes = 64 << 10;
// Affects only the common-run layout, where it orders the shared contents by how many landblocks
// need them.
bool by_popularity = false;

// Where a content lies in a plan: the index of its pack and its byte position from the start of
// that pack's contents.
struct Located {
  std::size_t pack = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
using Layout = std::map<ShardDigest, Located>;

// Each digest is the leading part of the SHA-256, as many bytes as the entry's digest holds.
// Entries are appended in the bundle's iteration order, and digest_of relies on that order being
// ascending by file id within a namespace.
tools::EntryMap digests_of(const tools::ResourceBundle& bundle) {
  tools::EntryMap entries;
  for (const auto& [key, bytes] : bundle.files) {
    manifest::CatalogEntry entry{key.file_id, {}, bytes.size()};
    const auto digest = manifest::sha256(bytes);
    std::copy_n(digest.begin(), entry.digest.size(), entry.digest.begin());
    entries[key.namespace_].push_back(entry);
  }
  return entries;
}

// The key must be present in the bundle the entries came from: the binary search result is
// dereferenced without comparing ids, and an unknown namespace makes `at` throw. area_contents
// looks the key up in the bundle first for this reason.
ShardDigest digest_of(const tools::EntryMap& entries, tools::BundleKeyView key) {
  const auto& list = entries.at(std::string(key.namespace_));
  return std::lower_bound(list.begin(), list.end(), key.file_id,
                          [](const auto& entry, std::uint32_t id) { return entry.file_id < id; })
      ->digest;
}

// Takes the items by value because planning consumes them, which lets the caller lay the same list
// out more than once. Offsets are running sums that restart at 0 in each pack: items of 100, 50
// and 30 bytes land at 0, 100 and 150.
Layout layout_of(std::vector<tools::PackItem> items) {
  const tools::PackPlan plan = tools::plan_packs(std::move(items), std::nullopt);
  Layout layout;
  for (std::size_t p = 0; p < plan.new_packs.size(); ++p) {
    std::uint64_t offset = 0;
    for (const auto& item : plan.new_packs[p]) {
      layout[item.digest] = {p, offset, item.bytes.size()};
      offset += item.bytes.size();
    }
  }
  return layout;
}

// The landblocks that have cells, ascending.
std::vector<std::uint32_t> landblocks_of(const tools::ResourceBundle& bundle) {
  // The set folds a landblock's many cells into one value, the high 16 bits of the id: 0x12340100
  // and 0x12340101 both give 0x1234.
  std::set<std::uint32_t> out;
  for (const auto& [key, bytes] : bundle.files) {
    if (key.namespace_ == tools::CELL_NAMESPACE) out.insert(key.file_id >> 16);
  }
  return {out.begin(), out.end()};
}

// The contents an area needs beyond the boot pack: distinct, non-empty.
std::set<ShardDigest> area_contents(const tools::ResourceBundle& bundle,
                                    const tools::EntryMap& entries, const dat::KeepSet& boot,
                                    const std::vector<std::uint32_t>& landblocks) {
  dat::OrderedKeepSet keep;
  for (const std::uint32_t landblock : landblocks) tools::add_area_keys(bundle, landblock, keep);
  // Keyed by digest, so resources with identical bytes under different ids count once, as one
  // stored content.
  std::set<ShardDigest> out;
  for (const auto& key : keep.order) {
    const auto it = bundle.files.find(tools::BundleKeyView{key.namespace_, key.file_id});
    // This must come before digest_of, which needs a key that exists.
    if (it == bundle.files.end() || it->second.empty()) continue;
    if (dat::keep_contains(boot, key.namespace_, key.file_id)) continue;
    out.insert(digest_of(entries, {it->first.namespace_, key.file_id}));
  }
  return out;
}

// Items with every content that more than one landblock's area needs moved ahead, in order.
std::vector<tools::PackItem> common_run_first(const tools::ResourceBundle& bundle,
                                              const tools::EntryMap& entries,
                                              const dat::KeepSet& boot,
                                              std::vector<tools::PackItem> items) {
  // Counted per single landblock, not per 3x3 neighbourhood. Since area_contents returns a set,
  // one landblock adds at most 1 to a content, however many of its resources share it.
  std::map<ShardDigest, int> areas_needing;
  for (const std::uint32_t landblock : landblocks_of(bundle)) {
    for (const auto& digest : area_contents(bundle, entries, boot, {landblock})) {
      ++areas_needing[digest];
    }
  }
  const auto needing = [&](const tools::PackItem& item) {
    const auto it = areas_needing.find(item.digest);
    return it == areas_needing.end() ? 0 : it->second;
  };
  // Stable, so both halves keep the order they came in and only the position of shared contents
  // differs between the two layouts. Items needed by 1, 3, 2 and 1 landblocks become 3, 2, 1, 1,
  // with `shared_end` after the second.
  const auto shared_end = std::stable_partition(
      items.begin(), items.end(), [&](const tools::PackItem& item) { return needing(item) > 1; });
  std::uint64_t shared_bytes = 0, all_bytes = 0;
  for (auto it = items.begin(); it != items.end(); ++it) {
    all_bytes += it->bytes.size();
    if (it < shared_end) shared_bytes += it->bytes.size();
  }
  fmt::print("common run: {} contents, {:.1f} MiB of {:.1f} MiB\n", shared_end - items.begin(),
             static_cast<double>(shared_bytes) / 1048576.0,
             static_cast<double>(all_bytes) / 1048576.0);
  // Sorts only the shared run, most needed first, with ties left in their earlier order.
  if (by_popularity) {
    std::stable_sort(items.begin(), shared_end,
                     [&](const auto& a, const auto& b) { return needing(a) > needing(b); });
  }
  return items;
}

struct Load {
  std::uint64_t resources = 0, ranges = 0, bytes_asked = 0, bytes_read = 0;
};

// Contents the layout lacks are left out of every total, so they lower neither the ranges nor the
// read ratio.
Load load_of(const Layout& layout, const std::set<ShardDigest>& contents) {
  Load load;
  std::vector<Located> wanted;
  for (const auto& digest : contents) {
    const auto it = layout.find(digest);
    if (it == layout.end()) continue;
    wanted.push_back(it->second);
    ++load.resources;
    load.bytes_asked += it->second.length;
  }
  // The set iterates in digest order, which says nothing about position; the joining below looks
  // only at the next element, so it needs pack and offset order.
  std::sort(wanted.begin(), wanted.end(), [](const Located& a, const Located& b) {
    return std::tie(a.pack, a.offset) < std::tie(b.pack, b.offset);
  });
  for (std::size_t i = 0; i < wanted.size();) {
    const std::uint64_t start = wanted[i].offset;
    std::uint64_t end = start + wanted[i].length;
    std::size_t j = i + 1;
    // With the default gap, 1000 bytes at offset 0 and 2000 bytes at 50000 join, as 50000 is
    // within 1000 + 65536: one range reads 52000 bytes for 3000 asked. A range never crosses into
    // another pack, and both limits are inclusive.
    while (j < wanted.size() && wanted[j].pack == wanted[i].pack &&
           wanted[j].offset <= end + range_gap_bytes &&
           wanted[j].offset + wanted[j].length - start <= RANGE_MAX_BYTES) {
      end = std::max(end, wanted[j].offset + wanted[j].length);
      ++j;
    }
    ++load.ranges;
    load.bytes_read += end - start;
    i = j;
  }
  return load;
}

// The ratios divide totals by totals, so areas with many resources weigh more than small ones. The
// worst figure is the highest range count of a single area.
void report(const char* name, const std::vector<Load>& loads) {
  Load total;
  std::uint64_t worst = 0;
  for (const Load& load : loads) {
    total.resources += load.resources;
    total.ranges += load.ranges;
    total.bytes_asked += load.bytes_asked;
    total.bytes_read += load.bytes_read;
    worst = std::max(worst, load.ranges);
  }
  const double n = static_cast<double>(loads.size());
  fmt::print(
      "  {:<22} {:7.1f} resources/area  {:5.2f} ranges/area (worst {})  {:6.1f} resources/request  "
      "{:.3f} bytes read / asked\n",
      name, static_cast<double>(total.resources) / n, static_cast<double>(total.ranges) / n, worst,
      static_cast<double>(total.resources) / static_cast<double>(total.ranges),
      static_cast<double>(total.bytes_read) / static_cast<double>(total.bytes_asked));
}

std::vector<std::uint32_t> neighbourhood(std::uint32_t landblock) {
  return tools::spawn_neighborhood_cells(landblock);
}

}  // namespace

int main(int argc, char** argv) {
  tools::PacksplitOptions options;
  std::size_t area_count = 100;
  bool single = false;
  // Arguments are read in pairs, so `--popular` also needs a value after it, though any value
  // turns it on, while `--single` requires `yes`. Unknown pairs are skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--input") options.input = argv[i + 1];
    if (flag == "--eor-portal") options.eor_portal = argv[i + 1];
    if (flag == "--eor-cell") options.eor_cell = argv[i + 1];
    if (flag == "--eor-local") options.eor_local = argv[i + 1];
    if (flag == "--areas") area_count = std::stoul(argv[i + 1]);
    if (flag == "--popular") by_popularity = true;
    if (flag == "--gap") range_gap_bytes = std::stoul(argv[i + 1]);
    if (flag == "--single") single = argv[i + 1] == std::string("yes");
  }
  const auto bundle = tools::read_input_bundle(options);
  if (!bundle) {
    std::cerr << bundle.error().debug() << "\n";
    return 1;
  }
  const tools::EntryMap entries = digests_of(*bundle);
  const dat::KeepSet boot = tools::compute_boot_keep_set(*bundle, options.boot_landblock);
  const auto items =
      tools::pack_items(*bundle, entries, boot, tools::walk_areas(*bundle, options.jobs));
  // Both layouts start from the same items, so any difference in the report comes from their
  // order.
  const Layout first_needed = layout_of(items);
  const Layout common_run = layout_of(common_run_first(*bundle, entries, boot, items));

  const std::vector<std::uint32_t> landblocks = landblocks_of(*bundle);
  // The fixed seed and the ascending landblock list make repeated runs on one world draw the same
  // areas, which keeps their figures comparable. A landblock can be drawn more than once.
  std::mt19937_64 random(20261214);
  std::vector<Load> loads_first, loads_common;
  // The emptiness test also keeps the modulo below from dividing by zero.
  for (std::size_t i = 0; i < area_count && !landblocks.empty(); ++i) {
    const std::uint32_t centre = landblocks[random() % landblocks.size()];
    const auto contents =
        area_contents(*bundle, entries, boot, single ? std::vector{centre} : neighbourhood(centre));
    // One set of contents is measured against both layouts, so the two report lines cover
    // identical areas.
    loads_first.push_back(load_of(first_needed, contents));
    loads_common.push_back(load_of(common_run, contents));
  }
  fmt::print(
      "pack_layout: {} resources, {} packed contents, {} landblocks with cells; {} areas "
      "(3x3 landblocks each, beyond the boot pack), gap {} KiB, ranges under {} MiB\n",
      bundle->files.size(), items.size(), landblocks.size(), loads_first.size(),
      range_gap_bytes >> 10, RANGE_MAX_BYTES >> 20);
  report("shared with first area", loads_first);
  report("shared in a common run", loads_common);
  return 0;
}
