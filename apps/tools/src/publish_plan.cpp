/*
 * Compares a release with the listing of DEST and works out what to upload, copy and delete,
 * without sending anything. make_publish_plan runs a Planner over one input, and its steps fill a
 * single PublishPlan in a fixed order: link planning needs to know which shards are sent again,
 * and deletion planning needs to know whether the manifest changes. plan_totals then sums a plan
 * up. The path helpers name the keys that a release uses, from which the planner builds the set
 * that pruning must keep.
 */
#include "wendlecrow/tools/publish_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "wendlecrow/manifest/layout.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::BakedTree;
using manifest::TreeResource;

// Meant for one run: the input is held by reference and must outlive the planner, and run() moves
// the plan out, so a second call would start from a moved-from plan.
class Planner {
 public:
  explicit Planner(const PlanInput& input) : in_(input) {}

  // Null pointers in the input stand for parts that a release does not have, such as a directory,
  // packs or a record; their steps are then skipped.
  PublishPlan run() {
    plan_shards();
    plan_packs();
    if (in_.directory != nullptr) plan_digest_named(*in_.directory, plan_.directory);
    if (in_.links == LinkMode::Copy) plan_links();
    if (in_.record != nullptr) plan_snapshots();
    plan_indexes();
    if (in_.prune) plan_deletions();
    return std::move(plan_);
  }

 private:
  const net::ListedObject* listed(std::string_view path) const { return in_.listing.find(path); }

  // Every distinct shard once: uploaded unless DEST holds it with its size (its name is its
  // content, so the size is the only thing left to differ).
  void plan_shards() {
    // Views into the release's own strings, which do not change while the planner runs, so no path
    // is copied.
    std::unordered_set<std::string_view> seen;
    seen.reserve(in_.release.resources.size());
    for (const TreeResource& resource : in_.release.resources) {
      // Resources with equal content share a shard. Three resources that name the same one give a
      // single upload or a single unchanged count, not three.
      if (!seen.insert(resource.shard).second) continue;
      const net::ListedObject* object = listed(resource.shard);
      if (object != nullptr && object->size == resource.size) {
        ++plan_.unchanged;
      } else {
        plan_.shards.push_back({resource.shard, resource.size});
        // Remembered for link_in_place: the listed ETag of this shard, if any, describes an object
        // that is about to be replaced.
        reuploaded_.insert(resource.shard);
      }
    }
  }

  // Named by their contents, like shards: uploaded unless DEST holds them with their size.
  void plan_digest_named(const std::vector<PlannedUpload>& files,
                         std::vector<PlannedUpload>& uploads) {
    for (const PlannedUpload& file : files) {
      const net::ListedObject* object = listed(file.path);
      if (object != nullptr && object->size == file.size) {
        ++plan_.unchanged;
      } else {
        uploads.push_back(file);
      }
    }
  }

  void plan_packs() {
    if (in_.packs == nullptr) return;
    // pack_files puts the pack index ahead of the packs, so the index is compared with DEST in the
    // same way as they are.
    plan_digest_named(pack_files(in_.release, *in_.packs), plan_.packs);
  }

  void plan_snapshots() {
    std::vector<PlannedUpload> copies;
    for (const manifest::ReleaseFile& file : in_.record->files) {
      // The key follows from the digest in the record, so a file that is unchanged since an
      // earlier release maps to a copy DEST may already hold.
      copies.push_back({manifest::snapshot_path(file.sha256), file.size});
    }
    plan_digest_named(copies, plan_.snapshots);
  }

  // A link is right when DEST holds it with the size and the MD5 of its shard's bytes.
  bool link_in_place(const TreeResource& resource) const {
    const net::ListedObject* link = listed(resource.link);
    if (link == nullptr || link->size != resource.size) return false;
    const net::ListedObject* shard = listed(resource.shard);
    // If DEST's shard stays, two listed ETags settle the question without reading a local file. If
    // it is sent again, its listed ETag belongs to the old object, so the link is compared with
    // the MD5 of the local bytes instead. plan_shards must have run before this.
    if (shard != nullptr && !reuploaded_.contains(resource.shard)) return link->etag == shard->etag;
    const auto local = in_.local_file(resource.shard);
    return local && link->etag == local->md5;
  }

  void plan_links() {
    for (const TreeResource& resource : in_.release.resources) {
      // An empty link marks a resource that has none.
      if (resource.link.empty()) continue;
      if (link_in_place(resource)) {
        ++plan_.unchanged;
      } else {
        plan_.links.push_back({resource.shard, resource.link, resource.size});
      }
    }
  }

  // Rewritten by every bake, so compared by content: the listed ETag of a single-part object is
  // the MD5 of its bytes.
  std::optional<PlannedUpload> changed_file(const std::string& path) {
    const auto local = in_.local_file(path);
    const net::ListedObject* object = listed(path);
    // An ETag that is not a plain MD5, as multipart uploads usually get, does not match, so the
    // file is sent again even if its bytes are the same.
    if (local && object != nullptr && object->size == local->size && object->etag == local->md5) {
      ++plan_.unchanged;
      return std::nullopt;
    }
    // Without local data the file counts as changed and is planned with size 0.
    return PlannedUpload{path, local ? local->size : 0};
  }

  void plan_indexes() {
    if (auto boot = changed_file(in_.release.boot_url)) plan_.indexes.push_back(std::move(*boot));
    for (const std::string& catalog : in_.release.catalogs) {
      if (auto changed = changed_file(catalog)) plan_.indexes.push_back(std::move(*changed));
    }
    // Manifest and record get fields of their own instead of joining indexes, so the publisher can
    // send them after the files they refer to. An empty plan_.manifest means that DEST already
    // holds this manifest.
    plan_.manifest = changed_file(manifest::MANIFEST_PATH);
    if (in_.record != nullptr) plan_.record = changed_file(manifest::RELEASE_RECORD_PATH);
  }

  // A catalog newer than DEST's manifest.json was written by a publish that did not get as far
  // as its manifest: the catalog of the release DEST serves is gone, and with it the knowledge
  // of which shards that release's clients still need.
  std::string interrupted_publish() const {
    const net::ListedObject* live = listed(manifest::MANIFEST_PATH);
    // An empty string means no sign of an interruption, which is also the answer when DEST has no
    // manifest or no release is being replaced.
    if (live == nullptr || in_.replaced == nullptr) return {};
    for (const std::string& catalog : in_.replaced->catalogs) {
      const net::ListedObject* object = listed(catalog);
      // With a manifest from 12:00:05, a catalog from 12:00:03 is the normal order and one from
      // 12:00:09 tells of an interruption. Equal times count as normal.
      if (object != nullptr && object->last_modified > live->last_modified) {
        return fmt::format(
            "{} is newer than manifest.json: an earlier publish stopped before its manifest, so "
            "the catalogs of the release being replaced are no longer known",
            catalog);
      }
    }
    return {};
  }

  // Objects of our forms that neither this release nor the one it replaces references. Nothing
  // is replaced when DEST already serves this release.
  void plan_deletions() {
    // Relies on plan_indexes having set plan_.manifest.
    if (!plan_.manifest) return;
    // The reason stays in the plan, so that the skipped pruning can be explained; the deletions
    // are then left empty.
    plan_.prune_skipped = interrupted_publish();
    if (!plan_.prune_skipped.empty()) return;
    // Owns its strings, because the helpers below return temporary vectors and views into them
    // would dangle.
    std::unordered_set<std::string> keep;
    for (std::string& path : release_paths(in_.release)) keep.insert(std::move(path));
    if (in_.replaced != nullptr) {
      for (std::string& path : release_paths(*in_.replaced)) keep.insert(std::move(path));
    }
    for (const manifest::ReleasePayload* record : {in_.record, in_.replaced_record}) {
      if (record == nullptr) continue;
      for (std::string& path : record_paths(*record)) keep.insert(std::move(path));
    }
    if (in_.packs != nullptr) {
      for (PlannedUpload& file : pack_files(in_.release, *in_.packs)) keep.insert(file.path);
    }
    // The old packs can be named only with both the replaced tree, which gives the index file, and
    // its pack index, which gives the packs.
    if (in_.replaced != nullptr && in_.replaced_packs != nullptr) {
      for (PlannedUpload& file : pack_files(*in_.replaced, *in_.replaced_packs)) {
        keep.insert(file.path);
      }
    }
    for (const auto* files :
         {in_.directory, in_.replaced != nullptr ? in_.replaced_directory : nullptr}) {
      if (files == nullptr) continue;
      for (const PlannedUpload& file : *files) keep.insert(file.path);
    }
    for (const net::ListedObject& object : in_.listing.objects()) {
      // The first test protects foreign objects: a key under the prefix that does not have the
      // form of a tree path is left alone even though no release names it.
      if (is_tree_path(object.key) && !keep.contains(object.key)) {
        plan_.deletions.push_back(object.key);
      }
    }
    // Makes the order of deletions independent of the order of the listing.
    std::sort(plan_.deletions.begin(), plan_.deletions.end());
  }

  const PlanInput& in_;
  PublishPlan plan_;
  // Shards that DEST lacks or holds with another size; filled by plan_shards and read by
  // link_in_place.
  std::unordered_set<std::string_view> reuploaded_;
};

}  // namespace

PublishPlan make_publish_plan(const PlanInput& input) { return Planner(input).run(); }

// Links count as copies and add no bytes, since the store copies them itself. Two shards of 100
// and 50 bytes, a manifest of 10 and three links give 3 uploads, 160 bytes and 3 copies. Deletions
// and unchanged objects are not counted.
PlanTotals plan_totals(const PublishPlan& plan) {
  PlanTotals totals;
  const auto upload = [&](const PlannedUpload& file) {
    ++totals.uploads;
    totals.upload_bytes += file.size;
  };
  for (const PlannedUpload& file : plan.shards) upload(file);
  for (const PlannedUpload& file : plan.packs) upload(file);
  for (const PlannedUpload& file : plan.directory) upload(file);
  for (const PlannedUpload& file : plan.snapshots) upload(file);
  for (const PlannedUpload& file : plan.indexes) upload(file);
  if (plan.manifest) upload(*plan.manifest);
  if (plan.record) upload(*plan.record);
  totals.copies = plan.links.size();
  return totals;
}

// May name a shard more than once when resources share it, which the planner's set absorbs. A tree
// without boot file, catalogs or resources still gives manifest.json.
std::vector<std::string> release_paths(const manifest::BakedTree& tree) {
  std::vector<std::string> paths = {manifest::MANIFEST_PATH};
  if (!tree.boot_url.empty()) paths.push_back(tree.boot_url);
  paths.insert(paths.end(), tree.catalogs.begin(), tree.catalogs.end());
  for (const TreeResource& resource : tree.resources) {
    paths.push_back(resource.shard);
    if (!resource.link.empty()) paths.push_back(resource.link);
  }
  return paths;
}

std::vector<PlannedUpload> pack_files(const manifest::BakedTree& tree,
                                      const manifest::PackIndex& index) {
  std::vector<PlannedUpload> files;
  // The tree decides: without packs in it the result is empty, whatever the index holds.
  if (!tree.packs) return files;
  files.push_back({tree.packs->url, tree.packs->size});
  for (const manifest::PackRecord& pack : index.packs) {
    files.push_back({manifest::pack_path(pack.sha256), pack.size});
  }
  return files;
}

// Lists the record and the digest-named copies, not the original paths, which release_paths
// covers.
std::vector<std::string> record_paths(const manifest::ReleasePayload& record) {
  std::vector<std::string> paths = {manifest::RELEASE_RECORD_PATH};
  for (const manifest::ReleaseFile& file : record.files) {
    paths.push_back(manifest::snapshot_path(file.sha256));
  }
  return paths;
}

// Judges by the form of the name alone and says nothing about whether a release uses the path;
// plan_deletions combines it with the keep set.
bool is_tree_path(std::string_view path) {
  return manifest::classify_path(path) != manifest::PathKind::Other;
}

}  // namespace wendlecrow::tools
