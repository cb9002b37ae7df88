// What a release changes against the one before it: resources added, removed and changed (the
// same merge walk `diff` lists), per namespace and kind; what a returning player downloads; what
// a publish over a store holding the base release writes, decided by the publish planner itself;
// the boot pack's entries gained and lost.
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/tools/publish_plan.hpp"
#include "wendlecrow/tools/report/model.hpp"
#include "wendlecrow/tools/tree_changes.hpp"

namespace wendlecrow::tools::report {
namespace {

using manifest::BakedTree;
using manifest::TreeResource;

// Stands in for the MD5 a store lists for a shard or a link: both hold their resource's bytes, so
// equal contents get equal tokens, as equal bytes give equal MD5s. Short enough to need no
// allocation.
std::string content_token(std::size_t number) { return "c" + std::to_string(number); }

class ChangeTally {
 public:
  void add(const ResourceChange& change) {
    const TreeResource& resource = change.resource();
    KindDelta& kind = kinds_[{resource.namespace_,
                              kind_of(is_cell_namespace(resource.namespace_), resource.file_id)}];
    Tally& total = change.mark == '+'   ? delta_.added
                   : change.mark == '-' ? delta_.removed
                                        : delta_.changed;
    Tally& by_kind = change.mark == '+'   ? kind.added
                     : change.mark == '-' ? kind.removed
                                          : kind.changed;
    total.add(resource.size);
    by_kind.add(resource.size);
    if (delta_.changes.size() < CHANGES_LISTED) {
      delta_.changes.push_back(
          {change.mark, &resource, change.old_resource != nullptr ? change.old_resource->size : 0});
    } else {
      ++delta_.unlisted_changes;
    }
  }

  ReleaseDelta finish() && {
    for (auto& [key, kind] : kinds_) {
      kind.namespace_ = std::string(key.first);
      kind.kind = key.second;
      delta_.by_kind.push_back(std::move(kind));
    }
    return std::move(delta_);
  }

 private:
  ReleaseDelta delta_;
  std::map<std::pair<std::string_view, KindCode>, KindDelta> kinds_;
};

// Distinct contents of `tree` that the base does not hold.
Tally new_contents(const PreparedBase& prepared, const BakedTree& tree) {
  std::vector<bool> fetched(prepared.contents.count());
  Tally download;
  for (const TreeResource& resource : tree.resources) {
    const std::size_t number = prepared.contents.number(resource);
    if (number < prepared.base_contents || fetched[number]) continue;
    fetched[number] = true;
    download.add(resource.size);
  }
  return download;
}

// A store holding exactly the base release: its shards and links, and its other files as read,
// each path once. Links and the other files have a path each; a shard is shared by the resources
// of one content, so shards are told apart by content number first and by path only when one
// content has several (a version-1 manifest names any path).
Listing listing_of(const ContentNumbers& contents, const BakedTree& base,
                   const FileDigests& base_files, const manifest::ReleasePayload* base_record) {
  std::vector<net::ListedObject> objects;
  objects.reserve(2 * base.resources.size() + base_files.size());
  const auto list = [&](const std::string& path, std::uint64_t size, std::string etag) {
    objects.push_back({path, size, std::move(etag), ""});
  };
  std::vector<const std::string*> first_shard(contents.count(), nullptr);
  std::unordered_set<std::string_view> other_shards;
  for (const TreeResource& resource : base.resources) {
    const std::size_t number = contents.number(resource);
    const std::string token = content_token(number);
    const std::string*& first = first_shard[number];
    const bool new_shard = first == nullptr ||
                           (*first != resource.shard && other_shards.insert(resource.shard).second);
    if (first == nullptr) first = &resource.shard;
    if (new_shard) list(resource.shard, resource.size, token);
    if (!resource.link.empty()) list(resource.link, resource.size, token);
  }
  for (const auto& [path, file] : base_files) list(path, file.size, file.md5);
  // Named by their contents, so a plan compares only their sizes.
  if (base_record != nullptr) {
    for (const manifest::ReleaseFile& file : base_record->files) {
      list(manifest::snapshot_path(file.sha256), file.size, "");
    }
  }
  return Listing(std::move(objects));
}

UploadCost upload_cost(const DeltaInput& in, const PreparedBase& prepared) {
  std::unordered_map<std::string_view, const TreeResource*> shards;
  shards.reserve(in.tree.resources.size());
  for (const TreeResource& resource : in.tree.resources) shards.emplace(resource.shard, &resource);
  const std::map<std::string, FileDigest> files(in.tree_files.begin(), in.tree_files.end());
  const LocalFiles local_file = [&](const std::string& path) -> std::optional<LocalFile> {
    if (const auto shard = shards.find(path); shard != shards.end()) {
      return LocalFile{shard->second->size,
                       content_token(prepared.contents.number(*shard->second))};
    }
    const auto file = files.find(path);
    if (file == files.end()) return std::nullopt;
    return LocalFile{file->second.size, file->second.md5};
  };
  const PlanTotals totals = plan_totals(make_publish_plan({.release = in.tree,
                                                           .listing = prepared.listing,
                                                           .local_file = local_file,
                                                           .record = in.tree_record}));
  return {totals.uploads, totals.upload_bytes, totals.copies, totals.writes()};
}

// Boot pack entries of `a` that `b` lacks.
Tally boot_entries_missing(const BootStats& a, const BootStats& b) {
  std::set<std::pair<std::string_view, std::uint32_t>> in_b;
  for (const BootEntry& entry : b.entries) in_b.emplace(entry.namespace_, entry.file_id);
  Tally missing;
  for (const BootEntry& entry : a.entries) {
    if (!in_b.contains({entry.namespace_, entry.file_id})) missing.add(entry.size);
  }
  return missing;
}

}  // namespace

void ContentNumbers::add(const BakedTree& tree) {
  numbers_.reserve(numbers_.size() + tree.resources.size());
  for (const TreeResource& resource : tree.resources) {
    numbers_.emplace(key(resource), numbers_.size());
  }
}

PreparedBase prepare_base(const BakedTree& base, const FileDigests& base_files,
                          const manifest::ReleasePayload* base_record) {
  PreparedBase prepared;
  prepared.contents.add(base);
  prepared.base_contents = prepared.contents.count();
  prepared.listing = listing_of(prepared.contents, base, base_files, base_record);
  return prepared;
}

ReleaseDelta compare_releases(const DeltaInput& in, PreparedBase prepared) {
  ChangeTally tally;
  for_each_change(in.base, in.tree, [&](const ResourceChange& change) { tally.add(change); });
  ReleaseDelta delta = std::move(tally).finish();
  prepared.contents.add(in.tree);
  delta.download = new_contents(prepared, in.tree);
  delta.upload = upload_cost(in, prepared);
  delta.boot_added = boot_entries_missing(in.tree_boot, in.base_boot);
  delta.boot_removed = boot_entries_missing(in.base_boot, in.tree_boot);
  return delta;
}

}  // namespace wendlecrow::tools::report
