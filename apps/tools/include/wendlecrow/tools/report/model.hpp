// What `packsplit report` shows, computed from baked trees in one pass each and kept as
// aggregates (counts and bytes per namespace and kind, a size histogram, the largest resources,
// the first changes), so that the page's size does not grow with the number of resources.
// Resources are referred to by pointer into the BakedTree they come from: a model lives no
// longer than its trees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/manifest/release_record.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/tools/listing.hpp"
#include "wendlecrow/tools/publish_plan.hpp"

namespace wendlecrow::tools::report {

// How many resources the page lists by name: the largest of the tree, the largest of each
// namespace and kind (the treemap's leaves), the first changes (of the tree and of the boot
// pack) and the first keys an area names that the tree lacks.
inline constexpr std::size_t LARGEST_LISTED = 50;
inline constexpr std::size_t LARGEST_PER_KIND = 8;
inline constexpr std::size_t CHANGES_LISTED = 1000;
inline constexpr std::size_t MISSING_LISTED = 20;

struct Tally {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;

  void add(std::uint64_t size) {
    ++count;
    bytes += size;
  }
  bool operator==(const Tally&) const = default;
};

// A resource's kind: in the cell namespace by the low 16 bits of its id (landblock records,
// landblock info, cells), elsewhere by the id's top byte. Codes below 256 are top bytes.
using KindCode = std::uint32_t;
KindCode kind_of(bool cell_namespace, std::uint32_t file_id);
// Whether resources of namespace `label` get cell kinds.
bool is_cell_namespace(std::string_view label);
// The name the decoders use for the kind ("GfxObj", "SetupModel", "LandblockInfo"...), or the
// top byte as "0x03" for a kind they do not decode.
std::string kind_name(KindCode kind);

struct KindStats {
  KindCode kind = 0;
  Tally all;
  std::vector<const manifest::TreeResource*> largest;  // up to LARGEST_PER_KIND, largest first
};

struct NamespaceStats {
  std::string label;
  Tally all;
  std::vector<KindStats> kinds;  // by kind code
};

// Size buckets on a log scale: bucket 0 holds empty resources, bucket k (1..64) sizes from
// 2^(k-1) to 2^k - 1.
inline constexpr std::size_t HISTOGRAM_BUCKETS = 65;
std::size_t histogram_bucket(std::uint64_t size);

// A resource the boot pack holds, as its index lists it, with the SHA-256 of its bytes.
struct BootEntry {
  std::string namespace_;
  std::uint32_t file_id = 0;
  std::uint64_t size = 0;
  std::optional<manifest::Sha256Digest> digest;  // nullopt: the entry's bytes cannot be read
};

struct ResourceKey {
  std::string namespace_;
  std::uint32_t file_id = 0;
  bool operator==(const ResourceKey&) const = default;
};

// Which share of an area's needs the boot pack covers: the area's keep set (the one the bake
// builds its boot pack from), the part of it the tree holds, the part the boot pack holds and
// the part the tree lacks. The area's bytes are those of the keys the tree holds and of the
// missing ones the boot pack holds; a key neither holds has no known size and counts 0 bytes.
struct WalkCoverage {
  std::uint32_t landblock = 0;
  std::uint64_t named = 0;  // keys the area's walk names
  Tally in_tree;            // of those, resources the tree holds
  // Of those, resources the boot pack holds, sized as the tree lists them or, for a key the tree
  // lacks, as the boot pack does.
  Tally in_boot;
  Tally missing;  // of those, keys the tree lacks (sized as the boot pack says, or 0)
  std::vector<ResourceKey> missing_keys;  // the first MISSING_LISTED of them, in bundle order

  std::uint64_t area_bytes() const { return in_tree.bytes + missing.bytes; }
};

struct BootStats {
  std::string problem;  // why the boot pack could not be read, or ""
  std::uint64_t file_size = 0;
  std::vector<BootEntry> entries;  // in the archive's order
  Tally resources;
  std::vector<std::pair<std::string, std::vector<std::pair<KindCode, Tally>>>> by_kind;
  std::optional<WalkCoverage> walk;
};

// A signed tree's release record, read without a key: the page shows what it says; `verify --key`
// is what checks it.
struct RecordState {
  std::string problem;  // why release.json cannot be read, or ""
  std::string key_id;
  manifest::ReleasePayload payload;
};

// The packs of a tree whose manifest names a pack index.
struct PackStats {
  std::string problem;  // why the index cannot be read, or ""
  std::string index_path;
  std::uint64_t index_size = 0;  // as the manifest gives it
  Tally packs;                   // the pack files the index names
  std::uint64_t contents = 0;    // contents the index places in them
};

// The paged directory of a tree whose manifest names one, against what a reader without it
// fetches before it can find a resource: the catalogs and the pack index.
struct DirectoryStats {
  std::string problem;  // why it cannot be read (naming the file), or ""
  std::string root_path;
  std::uint64_t root_size = 0;           // as the manifest gives it
  Tally pages;                           // the pages reachable from the root; none when unreadable
  std::uint64_t catalogs_and_index = 0;  // bytes of the catalogs read and the pack index

  std::uint64_t bytes() const { return root_size + pages.bytes; }
};

struct TreeSummary {
  std::string location;  // as given on the command line
  std::uint32_t version = 0;
  std::string generated_at;  // the manifest's
  Tally resources;
  Tally contents;  // distinct shards
  std::vector<NamespaceStats> namespaces;
  std::array<Tally, HISTOGRAM_BUCKETS> histogram{};
  std::vector<const manifest::TreeResource*> largest;  // up to LARGEST_LISTED, largest first
  BootStats boot;
  std::optional<RecordState> record;        // absent: the tree is not signed
  std::optional<PackStats> packs;           // absent: the manifest names no pack index
  std::optional<DirectoryStats> directory;  // absent: the manifest names no directory
};

// The aggregates of one tree (everything but the boot pack), in one pass over its resources.
TreeSummary summarize(const manifest::BakedTree& tree, std::string location);

struct KindDelta {
  std::string namespace_;
  KindCode kind = 0;
  Tally added, removed, changed;  // changed: bytes of the new contents
};

struct ListedChange {
  char mark = '~';
  const manifest::TreeResource* resource = nullptr;  // the new one, the old one when removed
  std::uint64_t old_size = 0;                        // for '~'
};

// A boot pack entry gained (+), lost (-) or changed (~: same key, other bytes).
struct BootChange {
  char mark = '~';
  const BootEntry* entry = nullptr;  // the new one, the old one when lost
  std::uint64_t old_size = 0;        // for '~'
};

// What publishing files of the new tree named by their contents writes over a store holding the
// base: the packs a pack index names, or the pages a directory's root reaches. Those the store
// lacks are uploaded, those it holds kept; the file that names them all (the index, the root) has
// its size and is uploaded or not. When that file cannot be read, nothing else is known and the
// files are left out of the upload.
struct NamedFilesCost {
  bool read = false;
  Tally uploaded, kept;
  std::uint64_t head_size = 0;
  bool head_uploaded = false;
};

// What publishing the new tree over a store holding exactly the base tree writes, as the plan of
// `publish --dry-run` (default options) counts it.
struct UploadCost {
  std::uint64_t uploads = 0;
  std::uint64_t upload_bytes = 0;
  std::uint64_t copies = 0;
  std::uint64_t writes = 0;
};

struct ReleaseDelta {
  Tally added, removed, changed;
  std::vector<KindDelta> by_kind;  // by namespace, then kind
  // The first CHANGES_LISTED: additions and removals in bundle order, then changes by their new
  // size, largest first, equal sizes in bundle order.
  std::vector<ListedChange> changes;
  std::uint64_t unlisted_changes = 0;
  Tally download;  // distinct new contents the base lacks: what a returning player fetches
  UploadCost upload;
  std::optional<NamedFilesCost> packs;           // when the new tree's manifest names a pack index
  std::optional<NamedFilesCost> directory;       // the pages, when it names a directory
  Tally boot_added, boot_removed, boot_changed;  // boot pack entries; changed: the new bytes
  std::vector<BootChange> boot_changes;          // the first CHANGES_LISTED, in key order
  std::uint64_t unlisted_boot_changes = 0;
};

// Files of a tree other than shards and links, as read (the pack index and the directory's files
// among them): size and MD5 (compared with a store's listing the way publish does).
struct FileDigest {
  std::uint64_t size = 0;
  std::string md5;
};
using FileDigests = std::vector<std::pair<std::string, FileDigest>>;

struct DeltaInput {
  const manifest::BakedTree& base;
  const manifest::BakedTree& tree;
  const FileDigests& base_files;  // manifest.json, catalogs, boot pack of each tree
  const FileDigests& tree_files;
  const BootStats& base_boot;
  const BootStats& tree_boot;
  const manifest::ReleasePayload* tree_record = nullptr;  // a signed tree's, read
  const manifest::PackIndex* tree_packs = nullptr;  // the new tree's pack index, when readable
  // The new tree's directory files (root first) with their sizes, when it can be read.
  const std::vector<PlannedUpload>* tree_directory = nullptr;
};

// Numbers every distinct content of the trees added, in the order added. Contents are compared on
// the first 32 digest digits, which both manifest versions hold. Refers into the trees' resources,
// which must outlive it (moving a tree keeps them in place).
class ContentNumbers {
 public:
  void add(const manifest::BakedTree& tree);
  std::size_t count() const { return numbers_.size(); }
  std::size_t number(const manifest::TreeResource& resource) const {
    return numbers_.find(key(resource))->second;
  }

 private:
  static std::string_view key(const manifest::TreeResource& resource) {
    return std::string_view(resource.digest).substr(0, 32);
  }

  std::unordered_map<std::string_view, std::size_t> numbers_;
};

// What the comparison needs of the base release alone: its contents numbered and the listing of
// a store that holds exactly it. Made on the thread that reads the base, while the new release is
// read.
struct PreparedBase {
  ContentNumbers contents;
  std::size_t base_contents = 0;  // numbers below this are the base's
  Listing listing;
};
// `base_record`: the base's release record, when it is signed and readable (a store holding it
// holds the copies it names); `base_packs`: its pack index, when its manifest names one that can
// be read (a store holding it holds its packs).
PreparedBase prepare_base(const manifest::BakedTree& base, const FileDigests& base_files,
                          const manifest::ReleasePayload* base_record,
                          const manifest::PackIndex* base_packs);

ReleaseDelta compare_releases(const DeltaInput& input, PreparedBase prepared);

struct Report {
  TreeSummary tree;
  std::optional<TreeSummary> base;
  std::optional<ReleaseDelta> delta;
  std::string generated;  // when the report was made, ISO 8601
};

}  // namespace wendlecrow::tools::report
