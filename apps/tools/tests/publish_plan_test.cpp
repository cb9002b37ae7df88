// The plan of a publish, decided from a release, DEST's listing and the release DEST serves: what
// is sent in which stage, what counts as in place, and what --prune may delete.
#include "wendlecrow/tools/publish_plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wendlecrow/manifest/directory.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::BakedTree;
using net::ListedObject;

// Shards named by one hex digit repeated; md5 "m" + that digit; links in eor-portal.
manifest::TreeResource resource(std::uint32_t id, char digit, std::uint64_t size) {
  // For digit 'a' and id 1 the shard is shards/aa/ followed by 32 times 'a' and ".bin", and the
  // link is shards/eor-portal/0x00000001.bin. Two resources with the same digit therefore share a
  // shard but keep separate links, which is how the tests make duplicates.
  const std::string h(32, digit);
  return {"eor/portal",
          id,
          size,
          h,
          "shards/" + h.substr(0, 2) + "/" + h + ".bin",
          fmt::format("shards/eor-portal/0x{:08X}.bin", id)};
}

// Every release built here has the same boot pack and catalog paths, so releases differ only in
// their resources unless a test adds packs.
BakedTree release_of(std::vector<manifest::TreeResource> resources) {
  BakedTree tree;
  tree.version = 2;
  tree.boot_url = "boot.wca";
  tree.catalogs = {"manifest/eor-portal.bin"};
  tree.resources = std::move(resources);
  return tree;
}

// Holds the two sides of a publish as maps: listed_ is what DEST has, local_ is what SOURCE has on
// disk. A test changes listed_ with list() and list_release(), then calls plan(), which turns both
// into one PlanInput. No store and no file is touched.
class Plan : public ::testing::Test {
 protected:
  PublishPlan plan(const BakedTree& release, LinkMode links = LinkMode::Copy, bool prune = false,
                   const BakedTree* replaced = nullptr, const manifest::PackIndex* packs = nullptr,
                   const manifest::PackIndex* replaced_packs = nullptr,
                   const std::vector<PlannedUpload>* directory = nullptr,
                   const std::vector<PlannedUpload>* replaced_directory = nullptr) {
    // The map hands over the objects sorted by path, whatever order the test listed them in.
    std::vector<net::ListedObject> objects;
    for (const auto& [path, object] : listed_) objects.push_back(object);
    const Listing listing(std::move(objects));
    PlanInput input{release,
                    listing,
                    [this](const std::string& path) -> std::optional<LocalFile> {
                      // A path that local_ lacks gives nullopt, which is what happens for packs,
                      // directory files and shards other than 'a' and 'b'.
                      const auto it = local_.find(path);
                      if (it == local_.end()) return std::nullopt;
                      return it->second;
                    },
                    links,
                    prune,
                    replaced};
    // A null pointer here stands for a release without packs or directory files, the default for
    // the simpler tests.
    input.packs = packs;
    input.replaced_packs = replaced_packs;
    input.directory = directory;
    input.replaced_directory = replaced_directory;
    return make_publish_plan(input);
  }
  void list(const std::string& path, std::uint64_t size, const std::string& etag,
            const std::string& modified = "2026-01-01T00:00:00.000Z") {
    // Listing a path again replaces its entry. Tests rely on this: they list a whole release first
    // and then spoil single objects. The shared default time means no object is newer than another
    // unless a test says so.
    listed_[path] = {path, size, etag, modified};
  }
  // DEST holding `tree` exactly as SOURCE has it.
  void list_release(const BakedTree& tree) {
    for (const auto& r : tree.resources) {
      // The ETag is "m" plus the digit, the same as the MD5 local_ gives for shards 'a' and 'b',
      // so these objects count as equal to SOURCE's. The link gets the same ETag because it is a
      // copy of the same bytes.
      list(r.shard, r.size, "m" + r.digest.substr(0, 1));
      list(r.link, r.size, "m" + r.digest.substr(0, 1));
    }
    // operator[] would add an empty entry for an unknown path, so this list must name only paths
    // that local_ already has.
    for (const auto& path : {"boot.wca", "manifest/eor-portal.bin", "manifest.json"}) {
      list(path, local_[path].size, local_[path].md5);
    }
  }

  std::map<std::string, net::ListedObject> listed_;
  // Size and MD5 of each file in SOURCE. The sizes of the two shards must agree with those the
  // tests pass to resource(), 10 for 'a' and 20 for 'b'.
  std::map<std::string, LocalFile> local_ = {
      {"boot.wca", {100, "boot-md5"}},
      {"manifest/eor-portal.bin", {60, "catalog-md5"}},
      {"manifest.json", {900, "manifest-md5"}},
      {"shards/aa/" + std::string(32, 'a') + ".bin", {10, "ma"}},
      {"shards/bb/" + std::string(32, 'b') + ".bin", {20, "mb"}}};
};

// Keeps the order of the uploads, so comparing the result checks the order of sending as well as
// the selection.
std::vector<std::string> paths(const std::vector<PlannedUpload>& uploads) {
  std::vector<std::string> out;
  for (const auto& upload : uploads) out.push_back(upload.path);
  return out;
}

TEST_F(Plan, AnEmptyDestGetsEveryShardOnceThenLinksThenIndexFilesThenTheManifest) {
  // Resources 1 and 3 have the same content: two shards are expected, but three links.
  const auto release =
      release_of({resource(1, 'a', 10), resource(2, 'b', 20), resource(3, 'a', 10)});
  const auto p = plan(release);
  EXPECT_EQ(paths(p.shards),
            (std::vector<std::string>{release.resources[0].shard, release.resources[1].shard}));
  ASSERT_EQ(p.links.size(), 3u);
  // The link of resource 3 is copied from the shard it shares with resource 1.
  EXPECT_EQ(p.links[2].source, release.resources[0].shard);
  EXPECT_EQ(p.links[2].path, "shards/eor-portal/0x00000003.bin");
  EXPECT_EQ(paths(p.indexes), (std::vector<std::string>{"boot.wca", "manifest/eor-portal.bin"}));
  ASSERT_TRUE(p.manifest);
  EXPECT_EQ(p.manifest->size, 900u);
  EXPECT_EQ(p.unchanged, 0u);
}

TEST_F(Plan, WhatDestHoldsRightIsLeftAloneAndWhatDiffersIsSentAgain) {
  const auto release = release_of({resource(1, 'a', 10), resource(2, 'b', 20)});
  list_release(release);
  // Two shards, two links and three index files, the manifest being counted among the latter:
  // seven in all.
  EXPECT_EQ(plan(release).unchanged, 2u + 2u + 3u);
  EXPECT_TRUE(plan(release).shards.empty() && plan(release).links.empty() &&
              plan(release).indexes.empty() && !plan(release).manifest);

  // From here four objects are spoiled one by one, each in a different way. This shard keeps its
  // matching ETag, so the size alone (19 against 20) must be enough to send it again.
  list(release.resources[1].shard, 19, "mb");  // a shard with another size: sent again,
  list(release.resources[0].link, 10, "mx");   // a link with other bytes: copied again,
  list(release.resources[1].link, 20, "old");  // the link of a re-sent shard: SOURCE's MD5,
  list("manifest/eor-portal.bin", 60, "old");  // a catalog that differs: sent again
  const auto p = plan(release);
  EXPECT_EQ(paths(p.shards), std::vector<std::string>{release.resources[1].shard});
  ASSERT_EQ(p.links.size(), 2u);
  EXPECT_EQ(p.links[0].path, release.resources[0].link);
  // Its shard is sent again, so the object now in DEST cannot vouch for the link. The link's ETag
  // "old" is compared with SOURCE's "mb" and differs.
  EXPECT_EQ(p.links[1].path, release.resources[1].link);
  EXPECT_EQ(paths(p.indexes), std::vector<std::string>{"manifest/eor-portal.bin"});
  // The listed manifest still has SOURCE's size and MD5, so it is not sent although other files
  // are.
  EXPECT_FALSE(p.manifest);
}

TEST_F(Plan, LinksNonePublishesNoLink) {
  const auto p = plan(release_of({resource(1, 'a', 10)}), LinkMode::None);
  EXPECT_TRUE(p.links.empty());
  EXPECT_EQ(p.shards.size(), 1u);
}

TEST_F(Plan, PruneDeletesOnlyOurFormsThatNeitherReleaseReferences) {
  // Shard 'c' and link 4 belong to the old release alone. They must survive the prune, since
  // clients of the replaced release may still ask for them.
  const auto old_release = release_of({resource(1, 'a', 10), resource(4, 'c', 30)});
  const auto new_release = release_of({resource(1, 'a', 10), resource(2, 'b', 20)});
  list_release(old_release);
  // Another size and ETag than SOURCE's manifest, so DEST is seen to serve a different release.
  list("manifest.json", 800, "old-manifest");
  const std::string older_shard = "shards/dd/" + std::string(32, 'd') + ".bin";
  list(older_shard, 5, "md");                         // only an older release's: deleted
  list("shards/eor-portal/0x00000009.bin", 5, "md");  // a link of an older release: deleted
  list("manifest/eor-old.bin", 5, "x");               // a catalog of an older release: deleted
  list("shards/" + std::string(64, 'e') + ".bin", 5, "x");  // a v1 shard: deleted
  // Near misses of the names a bake gives: a file in a real shard folder without a hex name, a
  // link with one digit instead of eight, a manifest file that is not a .bin. A prune must leave
  // them alone.
  for (const std::string& foreign :
       std::vector<std::string>{"notes.txt", "shards/README", "shards/dd/other.bin",
                                "manifest/x.json", "shards/eor-portal/0x9.bin"}) {
    list(foreign, 1, "f");
  }

  const auto p = plan(new_release, LinkMode::Copy, true, &old_release);
  // Sorted by path. Neither shard 'c' nor link 4 of the old release appears, and nor does any of
  // the foreign files.
  EXPECT_EQ(p.deletions, (std::vector<std::string>{"manifest/eor-old.bin", older_shard,
                                                   "shards/" + std::string(64, 'e') + ".bin",
                                                   "shards/eor-portal/0x00000009.bin"}));
  EXPECT_EQ(p.prune_skipped, "");
}

TEST_F(Plan, NothingIsPrunedWhenNoReleaseIsReplaced) {
  const auto release = release_of({resource(1, 'a', 10)});
  list_release(release);
  // No release refers to this shard, so it would be deleted if a replaced release had been given.
  list("shards/dd/" + std::string(32, 'd') + ".bin", 5, "md");
  EXPECT_TRUE(plan(release, LinkMode::Copy, true, nullptr).deletions.empty())
      << "DEST already serves this release: the one before it may still be in use";
}

TEST_F(Plan, ACatalogNewerThanTheLiveManifestStopsPruning) {
  const auto old_release = release_of({resource(1, 'a', 10)});
  const auto new_release = release_of({resource(2, 'b', 20)});
  list_release(old_release);
  // The manifest dates from second 5 and the catalog from second 9. Index files go out before the
  // manifest, so a publish that ran to its end leaves no catalog newer than it. The catalog's
  // bytes are the expected ones; the time alone stops the prune.
  list("manifest.json", 800, "old-manifest", "2026-01-01T00:00:05.000Z");
  list("manifest/eor-portal.bin", 60, "catalog-md5", "2026-01-01T00:00:09.000Z");
  const auto p = plan(new_release, LinkMode::Copy, true, &old_release);
  EXPECT_TRUE(p.deletions.empty());
  EXPECT_EQ(p.prune_skipped,
            "manifest/eor-portal.bin is newer than manifest.json: an earlier publish stopped "
            "before its manifest, so the catalogs of the release being replaced are no longer "
            "known");
}

// Gives `tree` a pack index named by `index_byte` repeated, holding packs named by `pack_bytes`
// repeated, each of 1000 bytes.
manifest::PackIndex add_pack_index(BakedTree& tree, std::uint8_t index_byte,
                                   const std::vector<std::uint8_t>& pack_bytes) {
  // One digest variable is refilled for each name. The tree only receives the reference to the
  // index (path and size 300); the index itself is returned, because plan() takes it as a separate
  // argument.
  manifest::Sha256Digest digest;
  digest.fill(index_byte);
  tree.packs = manifest::PackIndexRef{manifest::pack_index_path(digest), 300, ""};
  manifest::PackIndex index;
  for (const std::uint8_t byte : pack_bytes) {
    digest.fill(byte);
    index.packs.push_back({digest, 1000});
  }
  return index;
}

std::string pack_named(std::uint8_t byte) {
  manifest::Sha256Digest digest;
  digest.fill(byte);
  return manifest::pack_path(digest);
}

TEST_F(Plan, PacksAreSentLikeShardsAndPruningKeepsThoseOfTheReplacedRelease) {
  // All three releases hold the same resource, so packs and their indexes are the only difference
  // besides the manifest. Pack 0x03 is in both the old and the new release, 0x02 only in the old,
  // 0x04 only in the new, 0x01 only in the older one.
  auto older = release_of({resource(1, 'a', 10)});
  auto old_release = release_of({resource(1, 'a', 10)});
  auto new_release = release_of({resource(1, 'a', 10)});
  add_pack_index(older, 0x10, {0x01});
  const auto old_index = add_pack_index(old_release, 0x20, {0x02, 0x03});
  const auto new_index = add_pack_index(new_release, 0x30, {0x03, 0x04});
  list_release(old_release);
  list("manifest.json", 800, "old-manifest");
  for (const BakedTree* tree : {&older, &old_release}) list(tree->packs->url, 300, "i");
  // local_ knows no MD5 for packs, so a listed pack of the right size counts as in place whatever
  // its ETag.
  for (const std::uint8_t byte : {0x01, 0x02, 0x03}) list(pack_named(byte), 1000, "p");

  const auto p = plan(new_release, LinkMode::Copy, true, &old_release, &new_index, &old_index);
  // The index comes first, then the one pack DEST lacks; 0x03 is already there.
  EXPECT_EQ(paths(p.packs), (std::vector<std::string>{new_release.packs->url, pack_named(0x04)}));
  EXPECT_EQ(p.packs.front().size, 300u);
  // Pack 0x02 and the old index stay, as the replaced release still refers to them.
  EXPECT_EQ(p.deletions, (std::vector<std::string>{pack_named(0x01), older.packs->url}));
  const PlanTotals totals = plan_totals(p);
  EXPECT_EQ(totals.uploads, 3u) << "the index, one pack and the manifest";
  EXPECT_EQ(totals.upload_bytes, 300u + 1000u + 900u);
}

// A directory's files: the root and pages named by `bytes` repeated, 200 bytes each.
std::vector<PlannedUpload> directory_named(std::uint8_t root, std::vector<std::uint8_t> pages) {
  // The root is always element 0 and the pages follow in the order given, so the test can address
  // a page by its position.
  manifest::Sha256Digest digest;
  digest.fill(root);
  std::vector<PlannedUpload> files = {{manifest::directory_root_path(digest), 200}};
  for (const std::uint8_t byte : pages) {
    digest.fill(byte);
    files.push_back({manifest::directory_page_path(digest), 200});
  }
  return files;
}

TEST_F(Plan, DirectoryFilesAreSentLikePacksAndPruningKeepsThoseOfTheReplacedRelease) {
  // Root 0x41 and page 0x51 are the older release's alone, 0x42 and 0x52 the old one's, 0x43 and
  // 0x54 the new one's. Pages 0x53 and 0x55 are shared by old and new.
  const auto older_files = directory_named(0x41, {0x51});
  const auto old_files = directory_named(0x42, {0x52, 0x53, 0x55});
  const auto new_files = directory_named(0x43, {0x53, 0x54, 0x55});
  const auto old_release = release_of({resource(1, 'a', 10)});
  const auto new_release = release_of({resource(1, 'a', 10)});
  list_release(old_release);
  list("manifest.json", 800, "old-manifest");
  for (const auto* files : {&older_files, &old_files}) {
    for (const PlannedUpload& file : *files) list(file.path, file.size, "d");
  }
  list(new_files[3].path, 199, "d");  // a page with another size: sent again

  const auto p = plan(new_release, LinkMode::Copy, true, &old_release, nullptr, nullptr, &new_files,
                      &old_files);
  // Element 1, page 0x53, is left out because DEST has it at the right size. Page 0x55 is sent
  // again for its 199 bytes instead of 200.
  EXPECT_EQ(paths(p.directory),
            (std::vector<std::string>{new_files[0].path, new_files[2].path, new_files[3].path}));
  EXPECT_EQ(p.unchanged, 5u) << "the shard, its link, boot.wca, the catalog and page 0x53";
  EXPECT_EQ(p.deletions, (std::vector<std::string>{older_files[0].path, older_files[1].path}));
  const PlanTotals totals = plan_totals(p);
  EXPECT_EQ(totals.uploads, 4u) << "the root, two pages and the manifest";
  EXPECT_EQ(totals.upload_bytes, 3 * 200u + 900u);

  // Without the replaced release's directory, only SOURCE's own files are kept.
  const auto alone =
      plan(new_release, LinkMode::Copy, true, &old_release, nullptr, nullptr, &new_files).deletions;
  // Root 0x42 and page 0x52 now go too, having lost their only reference. Pages 0x53 and 0x55 stay
  // because the new release uses them.
  EXPECT_EQ(alone, (std::vector<std::string>{older_files[0].path, old_files[0].path,
                                             older_files[1].path, old_files[1].path}));
}

}  // namespace
}  // namespace wendlecrow::tools
