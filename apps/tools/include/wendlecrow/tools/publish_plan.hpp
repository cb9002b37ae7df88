// What a publish sends, decided before anything is sent: from the release to publish, the listing
// of DEST and (for pruning) the release DEST serves now. Pure: no I/O but the `local_file`
// callback, so that the order and the choices that make a publish safe can be tested on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wendlecrow/manifest/release_record.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/tools/listing.hpp"

namespace wendlecrow::tools {

enum class LinkMode { Copy, None };

// A file of SOURCE to PUT at the same path under DEST's prefix.
struct PlannedUpload {
  std::string path;
  std::uint64_t size = 0;
};

// A server-side copy of the shard at `source` to the convention link path `path`.
struct PlannedCopy {
  std::string source;
  std::string path;
  std::uint64_t size = 0;
};

// In the order they are carried out; each stage starts when the one before it succeeded.
struct PublishPlan {
  std::vector<PlannedUpload> shards;      // 1. content DEST lacks
  std::vector<PlannedUpload> packs;       // 1. packs and the pack index DEST lacks
  std::vector<PlannedUpload> directory;   // 1. the directory's root and pages DEST lacks
  std::vector<PlannedCopy> links;         // 2. convention links, copies of their shards
  std::vector<PlannedUpload> snapshots;   // 3. signed: the record's digest-named copies DEST lacks
  std::vector<PlannedUpload> indexes;     // 4. boot.wca and catalogs that differ
  std::optional<PlannedUpload> manifest;  // 5. manifest.json, when it differs
  std::optional<PlannedUpload> record;    // 6. signed: release.json, when it differs
  std::vector<std::string> deletions;     // 7. with --prune, once the manifest is live
  std::uint64_t unchanged = 0;            // objects of the release DEST already holds right
  std::string prune_skipped;              // why nothing is pruned although asked, or ""
};

// A file of SOURCE as a publish compares it with DEST's objects.
struct LocalFile {
  std::uint64_t size = 0;
  std::string md5;  // lower-case hex
};
// The file at `path` of SOURCE; nullopt when it cannot be read (it then counts as different).
using LocalFiles = std::function<std::optional<LocalFile>(const std::string& path)>;

struct PlanInput {
  const manifest::BakedTree& release;
  const Listing& listing;  // DEST's objects under the prefix
  LocalFiles local_file;
  LinkMode links = LinkMode::Copy;
  bool prune = false;
  // The release DEST serves now, read before anything is overwritten; needed when pruning and
  // DEST's manifest.json differs from the release's.
  const manifest::BakedTree* replaced = nullptr;
  // The release record of SOURCE (a signed release), and the one DEST serves now (read when
  // `replaced` is): their copies and the record itself are kept by pruning.
  const manifest::ReleasePayload* record = nullptr;
  const manifest::ReleasePayload* replaced_record = nullptr;
  // The pack index of SOURCE, and of the release DEST serves now (read when `replaced` is), when
  // their manifests name one: the packs and the index are uploaded like shards, kept by pruning.
  const manifest::PackIndex* packs = nullptr;
  const manifest::PackIndex* replaced_packs = nullptr;
  // The directory's files (root and pages, with their sizes) of SOURCE, and of the release DEST
  // serves now (read when `replaced` is), when their manifests name a directory: uploaded like
  // packs, kept by pruning.
  const std::vector<PlannedUpload>* directory = nullptr;
  const std::vector<PlannedUpload>* replaced_directory = nullptr;
};

PublishPlan make_publish_plan(const PlanInput& input);

// What carrying out a plan writes, as `publish --dry-run` sums it up: the files uploaded (shards,
// packs and pack index, directory files, digest-named copies, boot pack, catalogs, manifest,
// release record) with their bytes, and the server-side copies.
struct PlanTotals {
  std::uint64_t uploads = 0;
  std::uint64_t upload_bytes = 0;
  std::uint64_t copies = 0;

  std::uint64_t writes() const { return uploads + copies; }
};
PlanTotals plan_totals(const PublishPlan& plan);

// Every path a release's manifest makes clients read: manifest.json, boot.wca, the catalogs, the
// shards and the convention links.
std::vector<std::string> release_paths(const manifest::BakedTree& tree);
// The pack index `tree`'s manifest names and the packs of `index`, with their sizes.
std::vector<PlannedUpload> pack_files(const manifest::BakedTree& tree,
                                      const manifest::PackIndex& index);
// What a release record makes clients read: release.json and the digest-named copies.
std::vector<std::string> record_paths(const manifest::ReleasePayload& record);

// Whether `path` (relative to a tree's root) has a form a bake writes (manifest::classify_path):
// pruning never touches anything else.
bool is_tree_path(std::string_view path);

}  // namespace wendlecrow::tools
