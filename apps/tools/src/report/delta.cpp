// What a release changes against the one before it: resources added, removed and changed (the
// same merge walk `diff` lists), per namespace and kind; what a returning player downloads; what
// a publish over a store holding the base release writes, packs and directory included, decided
// by the publish planner itself; the boot pack's entries gained, lost and changed.
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "leading.hpp"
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

// Among changed resources, the larger new size first; equal sizes in bundle order (pointers into
// the new tree's resources).
struct LargerChange {
  bool operator()(const ListedChange& a, const ListedChange& b) const {
    return a.resource->size != b.resource->size ? a.resource->size > b.resource->size
                                                : a.resource < b.resource;
  }
};

// The changes the page lists, CHANGES_LISTED at most: additions and removals first, in the order
// they come (bundle order), so that a list cut short by a large release still shows them; then
// changed resources in LargerChange's order.
class ListedChanges {
 public:
  void offer(const ListedChange& change) {
    ++offered_;
    if (change.mark != '~') {
      if (gained_lost_.size() < CHANGES_LISTED) gained_lost_.push_back(change);
    } else {
      changed_.offer(change);
    }
  }

  std::uint64_t offered() const { return offered_; }

  std::vector<ListedChange> finish() && {
    std::vector<ListedChange> listed = std::move(gained_lost_);
    for (const ListedChange& change : std::move(changed_).sorted()) {
      if (listed.size() == CHANGES_LISTED) break;
      listed.push_back(change);
    }
    return listed;
  }

 private:
  std::uint64_t offered_ = 0;
  std::vector<ListedChange> gained_lost_;  // in the order offered
  Leading<ListedChange, LargerChange> changed_{CHANGES_LISTED};
};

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
    listed_.offer(
        {change.mark, &resource, change.old_resource != nullptr ? change.old_resource->size : 0});
  }

  ReleaseDelta finish() && {
    const std::uint64_t offered = listed_.offered();
    delta_.changes = std::move(listed_).finish();
    delta_.unlisted_changes = offered - delta_.changes.size();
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
  ListedChanges listed_;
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
                   const FileDigests& base_files, const manifest::ReleasePayload* base_record,
                   const manifest::PackIndex* base_packs) {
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
  // Named by their contents too; the index itself was read, so it is among `base_files`.
  if (base_packs != nullptr) {
    for (const manifest::PackRecord& pack : base_packs->packs) {
      list(manifest::pack_path(pack.sha256), pack.size, "");
    }
  }
  return Listing(std::move(objects));
}

// Of `files` (nullptr when `head` cannot be read), the ones the plan uploads and the others;
// `head` is the file that names them.
NamedFilesCost named_files_cost(const std::string& head, std::uint64_t head_size,
                                const std::vector<PlannedUpload>* files,
                                const std::vector<PlannedUpload>& uploads) {
  NamedFilesCost cost;
  cost.head_size = head_size;
  cost.read = files != nullptr;
  if (!cost.read) return cost;
  std::unordered_set<std::string_view> uploaded;
  for (const PlannedUpload& file : uploads) uploaded.insert(file.path);
  cost.head_uploaded = uploaded.contains(head);
  for (const PlannedUpload& file : *files) {
    if (file.path != head)
      (uploaded.contains(file.path) ? cost.uploaded : cost.kept).add(file.size);
  }
  return cost;
}

void plan_upload(const DeltaInput& in, const PreparedBase& prepared, ReleaseDelta& delta) {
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
  const PublishPlan plan = make_publish_plan({.release = in.tree,
                                              .listing = prepared.listing,
                                              .local_file = local_file,
                                              .record = in.tree_record,
                                              .packs = in.tree_packs,
                                              .directory = in.tree_directory});
  const PlanTotals totals = plan_totals(plan);
  delta.upload = {totals.uploads, totals.upload_bytes, totals.copies, totals.writes()};
  if (const auto& packs = in.tree.packs) {
    const auto packed =
        in.tree_packs ? std::optional(pack_files(in.tree, *in.tree_packs)) : std::nullopt;
    delta.packs =
        named_files_cost(packs->url, packs->size, packed ? &*packed : nullptr, plan.packs);
  }
  if (const auto& directory = in.tree.directory) {
    delta.directory =
        named_files_cost(directory->url, directory->size, in.tree_directory, plan.directory);
  }
}

// Same bytes: both digests known and equal. An entry that cannot be read is not known to be the
// same, so it counts as changed.
bool same_bytes(const BootEntry& a, const BootEntry& b) {
  return a.size == b.size && a.digest && b.digest && *a.digest == *b.digest;
}

// Boot pack entries gained, lost and changed, by key.
void compare_boot(const BootStats& base, const BootStats& tree, ReleaseDelta& delta) {
  using Key = std::pair<std::string_view, std::uint32_t>;
  std::map<Key, std::pair<const BootEntry*, const BootEntry*>> entries;  // (base, tree)
  for (const BootEntry& entry : base.entries) {
    entries[{entry.namespace_, entry.file_id}].first = &entry;
  }
  for (const BootEntry& entry : tree.entries) {
    entries[{entry.namespace_, entry.file_id}].second = &entry;
  }
  for (const auto& [key, pair] : entries) {
    const auto& [before, now] = pair;
    BootChange change{'~', now, before != nullptr ? before->size : 0};
    if (before == nullptr) {
      change.mark = '+';
      delta.boot_added.add(now->size);
    } else if (now == nullptr) {
      change = {'-', before, 0};
      delta.boot_removed.add(before->size);
    } else if (same_bytes(*before, *now)) {
      continue;
    } else {
      delta.boot_changed.add(now->size);
    }
    if (delta.boot_changes.size() < CHANGES_LISTED) {
      delta.boot_changes.push_back(change);
    } else {
      ++delta.unlisted_boot_changes;
    }
  }
}

}  // namespace

void ContentNumbers::add(const BakedTree& tree) {
  numbers_.reserve(numbers_.size() + tree.resources.size());
  for (const TreeResource& resource : tree.resources) {
    numbers_.emplace(key(resource), numbers_.size());
  }
}

PreparedBase prepare_base(const BakedTree& base, const FileDigests& base_files,
                          const manifest::ReleasePayload* base_record,
                          const manifest::PackIndex* base_packs) {
  PreparedBase prepared;
  prepared.contents.add(base);
  prepared.base_contents = prepared.contents.count();
  prepared.listing = listing_of(prepared.contents, base, base_files, base_record, base_packs);
  return prepared;
}

ReleaseDelta compare_releases(const DeltaInput& in, PreparedBase prepared) {
  ChangeTally tally;
  for_each_change(in.base, in.tree, [&](const ResourceChange& change) { tally.add(change); });
  ReleaseDelta delta = std::move(tally).finish();
  prepared.contents.add(in.tree);
  delta.download = new_contents(prepared, in.tree);
  plan_upload(in, prepared, delta);
  compare_boot(in.base_boot, in.tree_boot, delta);
  return delta;
}

}  // namespace wendlecrow::tools::report
