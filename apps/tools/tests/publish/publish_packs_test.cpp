// `packsplit publish` of trees with packs against a real object store: packs and the pack index go
// up before manifest.json with immutable caching, a packed release verifies through the anonymous
// URL (its packs read by byte range: the store answers one range per GET with 206), an unchanged
// re-publish writes nothing, --dry-run lists them and --prune keeps the replaced release's packs.
#include <gtest/gtest.h>

#include "../packed_tree.hpp"
#include "publish_fixture.hpp"

namespace wendlecrow::tools::test {
namespace {

// The keys under live/ of the index and the packs of a packed tree.
std::set<std::string> pack_keys(const std::filesystem::path& tree,
                                const manifest::PackIndex& index) {
  auto source = manifest::open_directory_source(tree.string());
  std::set<std::string> keys = {"live/" + manifest::load_tree(*source).packs.value().url};
  for (const auto& pack : index.packs) keys.insert("live/" + manifest::pack_path(pack.sha256));
  return keys;
}

class PublishPacks : public PublishTest {
 protected:
  // Bakes `resources` and packs the tree into `packs` packs by hand.
  std::filesystem::path bake_packed(const Resources& resources, std::size_t packs,
                                    std::set<std::string>& keys) {
    const auto tree = bake(resources);
    keys = pack_keys(tree, add_packs(tree, packs));
    return tree;
  }
};

TEST_F(PublishPacks, PacksGoUpBeforeTheManifestAndVerifyThroughRangesOfTheAnonymousUrl) {
  std::set<std::string> packs;
  const auto source = bake_packed(make_resources(40, 21), 2, packs);
  const auto first = publish(source);
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  expect_immutable_before_manifest(packs);

  const auto verified = verify_public();
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_TRUE(verified.out.ends_with("; 0 problems found\n")) << verified.out;
  // Each pack is read in one range, and the store answers it with 206 Partial Content.
  std::map<std::string, int> pack_reads;
  for (const auto& request : store().public_requests(bucket_)) {
    const std::string key = request.path.substr(request.path.find("/live/") + 1);
    if (request.method == "GET" && key.ends_with(".pack")) {
      EXPECT_EQ(request.status, 206) << key;
      ++pack_reads[key];
    }
  }
  EXPECT_EQ(pack_reads.size(), packs.size() - 1);
  for (const auto& [key, reads] : pack_reads) EXPECT_EQ(reads, 1) << key;

  expect_unchanged_republish(source);
  expect_dry_run_uploads(source, packs);
}

TEST_F(PublishPacks, PruneKeepsThePacksOfTheReplacedRelease) {
  const Resources r1 = make_resources(30, 22);
  Resources r2 = r1, r3 = r1;
  r2.begin()->second.push_back('2');
  r3.begin()->second.push_back('3');
  std::set<std::string> p1, p2, p3;
  const auto s1 = bake_packed(r1, 2, p1), s2 = bake_packed(r2, 2, p2), s3 = bake_packed(r3, 2, p3);
  auto client = store_client(bucket_);

  ASSERT_EQ(publish(s1, {"--prune"}).status, 0);
  ASSERT_EQ(publish(s2, {"--prune"}).status, 0);
  auto keys = keys_of(*client);
  for (const auto* packs : {&p1, &p2}) {
    for (const std::string& key : *packs) EXPECT_TRUE(keys.contains(key)) << key;
  }
  const auto third = publish(s3, {"--prune"});
  ASSERT_EQ(third.status, 0) << third.err;
  keys = keys_of(*client);
  for (const std::string& key : p1) {
    const bool shared = p2.contains(key) || p3.contains(key);
    EXPECT_EQ(keys.contains(key), shared) << key;
  }
  for (const auto* packs : {&p2, &p3}) {
    for (const std::string& key : *packs) EXPECT_TRUE(keys.contains(key)) << key;
  }
  const auto verified = verify_public();
  EXPECT_EQ(verified.status, 0) << verified.out;
}

}  // namespace
}  // namespace wendlecrow::tools::test
