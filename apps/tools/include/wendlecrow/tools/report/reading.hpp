// How `packsplit report` reads a tree: through the tree reader every reading command uses, with
// the files it fetches besides shards (manifest.json, catalogs, boot pack) remembered by size and
// MD5, as a publish compares them with a store; and the boot pack, read from its index and
// measured against the walk of an area.
#pragma once

#include <map>
#include <memory>

#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/tools/report/model.hpp"

namespace wendlecrow::tools::report {

// A TreeSource that passes everything on to `inner` and remembers what it fetched.
class RecordingSource : public manifest::TreeSource {
 public:
  explicit RecordingSource(std::unique_ptr<manifest::TreeSource> inner)
      : inner_(std::move(inner)) {}

  void fetch_all(std::span<const manifest::FetchRequest> requests,
                 const manifest::FetchDone& done) override;
  std::optional<expected<std::string, manifest::FetchError>> link_text(
      const std::string& path) override {
    return inner_->link_text(path);
  }
  std::optional<std::vector<std::string>> list_dir(const std::string& path) override {
    return inner_->list_dir(path);
  }
  const std::string& location() const override { return inner_->location(); }

  // Size and MD5 of every file fetched so far, by path.
  FileDigests files() const { return {files_.begin(), files_.end()}; }
  // Size and MD5 of the file at `path`, when it was fetched.
  const FileDigest* file(const std::string& path) const {
    const auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
  }
  // The bytes of manifest.json, once fetched.
  const std::vector<std::uint8_t>& manifest_bytes() const { return manifest_; }

 private:
  std::unique_ptr<manifest::TreeSource> inner_;
  std::map<std::string, FileDigest> files_;
  std::vector<std::uint8_t> manifest_;
};

// The manifest's `generated_at`, or "" when the bytes do not hold one.
std::string generated_at(const std::vector<std::uint8_t>& manifest_json);

// The tree's release.json, read without a key; nullopt when the tree has none.
std::optional<RecordState> read_record(manifest::TreeSource& source);

// The payload of a readable record, or nullptr.
inline const manifest::ReleasePayload* readable_payload(const std::optional<RecordState>& record) {
  return record && record->problem.empty() ? &record->payload : nullptr;
}

// The pack index a tree's manifest names, as read, and what the page says of it.
struct TreePacks {
  PackStats stats;
  std::optional<manifest::PackIndex> index;  // nullopt when it cannot be read (stats.problem)
};
// Reads the pack index `tree` names (its size and SHA-256 checked against the manifest's); nullopt
// when it names none. The index is fetched through `source`, so a recording source remembers it.
std::optional<TreePacks> read_packs(manifest::TreeSource& source, const manifest::BakedTree& tree);

// The directory a tree's manifest names, as read, and what the page says of it.
struct TreeDirectory {
  DirectoryStats stats;
  std::optional<std::vector<PlannedUpload>> files;  // root first; nullopt when unreadable
};
// Reads the directory `tree` names (every page reached and checked, as diff --files reads it)
// through `source`, which remembers its files; nullopt when it names none. The catalogs and the
// pack index it is measured against are the ones `source` has read.
std::optional<TreeDirectory> read_directory(RecordingSource& source,
                                            const manifest::BakedTree& tree);

// Reads the boot pack `tree` names and, when `area` is given, measures it against the walk of
// the area around that landblock. A boot pack that cannot be read is described in `problem`; an
// entry whose bytes cannot be read has no digest.
BootStats read_boot(manifest::TreeSource& source, const manifest::BakedTree& tree,
                    std::optional<std::uint32_t> area);

}  // namespace wendlecrow::tools::report
