// `packsplit publish` of signed releases against the real object store: the digest-named copies
// go up before the fixed names and release.json last; what lands verifies with the key through
// the anonymous URL; an unsigned tree over a signed one and an older release are refused before
// any write; --prune keeps what the replaced release's record names.
#include <gtest/gtest.h>

#include <algorithm>

#include "publish_fixture.hpp"
#include "wendlecrow/testing/locations.hpp"

namespace wendlecrow::tools::test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own signing key, so signed_bake makes releases that verify_signed_public can
// check with the public half of the same key.
class PublishSigned : public PublishTest {
 protected:
  // A failed ASSERT here is a fatal failure in SetUp, so gtest skips the test body instead of
  // running it without a key.
  void SetUp() override {
    PublishTest::SetUp();
    const auto made = testing::run_process({testing::packsplit_exe(), "keygen", key().string()});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The private key that signs the bakes; verify_signed_public reads the public one from the same
  // path with .pub appended.
  fs::path key() const { return dir_ / "release.key"; }

  // Bakes a version 2 tree with a signed record. Publishing over a signed release needs a higher
  // `release` than the one served, so tests that publish several in turn must number them upwards.
  fs::path signed_bake(const Resources& resources, int release) {
    return bake(resources, 2,
                {"--sign-key", key().string(), "--release-version", std::to_string(release)});
  }

  testing::ProcessResult verify_signed_public() {
    return testing::run_process({testing::packsplit_exe(), "verify", "--key",
                                 key().string() + ".pub", store().public_url(bucket_) + "/live"},
                                {}, 240);
  }

  // The keys of a bake's digest-named copies, under live/.
  static std::set<std::string> snapshot_keys(const fs::path& tree) {
    std::set<std::string> keys;
    // Only file names are taken, without descending into folders. The iterator throws if the tree
    // has no snapshots directory, so this works for signed bakes only.
    for (const auto& entry : fs::directory_iterator(tree / "snapshots")) {
      keys.insert("live/snapshots/" + entry.path().filename().string());
    }
    return keys;
  }
};

TEST_F(PublishSigned, CopiesGoUpBeforeTheFixedNamesAndTheRecordLast) {
  const auto source = signed_bake(make_resources(20, 3), 1);
  // Drops whatever the log holds so far, so that the loop below sees the requests of this publish
  // alone.
  requests_since_last();
  const auto published = publish(source);
  ASSERT_EQ(published.status, 0) << published.err;
  std::vector<std::string> puts;
  for (const auto& request : requests_since_last()) {
    // A server-side copy is a PUT too; leaving copies out keeps `puts` to the objects whose bytes
    // were sent, in the order the store logged them.
    if (request.method == "PUT" && !request.copy) puts.push_back(request.path);
  }
  const auto position = [&](auto&& match) {
    return std::find_if(puts.begin(), puts.end(), match) - puts.begin();
  };
  // Index of the last digest-named upload. base() of a reverse iterator points one past the
  // element found, hence the minus 1: with snapshots at indexes 1 and 2, base() is at 3 and the
  // result is 2. With no match the result is -1.
  const auto last_copy = std::find_if(puts.rbegin(), puts.rend(),
                                      [](const std::string& path) {
                                        return path.find("/live/snapshots/") != std::string::npos;
                                      })
                             .base() -
                         puts.begin() - 1;
  // These names are the same in every release, so overwriting one replaces what readers of the old
  // release see. The copies have to be in place by then.
  const auto first_fixed = position([](const std::string& path) {
    return path.ends_with("/live/boot.wca") || path.find("/live/manifest/") != std::string::npos ||
           path.ends_with("/live/manifest.json");
  });
  // Has to stop the test when it fails, because back() on an empty vector is undefined.
  ASSERT_FALSE(puts.empty());
  EXPECT_LT(last_copy, first_fixed);
  EXPECT_TRUE(puts.back().ends_with("/live/release.json")) << puts.back();
  auto client = store_client(bucket_);
  const auto keys = keys_of(*client, "live/");
  // The order check compares positions only; this one shows that each copy the bake made really
  // reached the store.
  for (const std::string& copy : snapshot_keys(source)) EXPECT_TRUE(keys.contains(copy)) << copy;

  const auto checked = verify_signed_public();
  EXPECT_EQ(checked.status, 0) << checked.out;
  // Unchanged, a second run writes nothing.
  EXPECT_EQ(publish(source).status, 0);
  // The requests of the first publish were already taken from the log above, so this total is that
  // of the second run alone.
  EXPECT_EQ(writes_since_last().total(), 0u);
}

TEST_F(PublishSigned, UnsignedOverSignedAndOlderReleasesAreRefusedBeforeAnyWrite) {
  // Release 5 is what both refusals below are measured against.
  ASSERT_EQ(publish(signed_bake(make_resources(12, 4), 5)).status, 0);
  writes_since_last();
  const auto unsigned_tree = bake(make_resources(12, 5));
  auto refused = publish(unsigned_tree);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: DEST serves a signed release (release.json) but SOURCE is not signed: a "
            "release must not drop its signature unnoticed (--allow-unsigned publishes it "
            "anyway); nothing was sent\n");
  // The resources differ but the number is again 5: an equal release number is refused just like a
  // lower one, so a new release has to be strictly above the served one.
  refused = publish(signed_bake(make_resources(12, 6), 5));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: SOURCE is release 5, not above release 5 that DEST serves: clients that read "
            "that one would refuse this one as a rollback; nothing was sent\n");
  // Nothing read the log between the two refused runs, so this one total covers both.
  EXPECT_EQ(writes_since_last().total(), 0u);

  // The same tree that was refused above goes through with the flag, and the result verifies
  // without a key.
  const auto allowed = publish(unsigned_tree, {"--allow-unsigned"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(verify_public().status, 0);
}

TEST_F(PublishSigned, PruneKeepsTheCopiesOfTheReplacedRecord) {
  const auto first = signed_bake(make_resources(10, 7), 1);
  const auto second = signed_bake(make_resources(10, 8), 2);
  const auto third = signed_bake(make_resources(10, 9), 3);
  // The numbers rise 1, 2, 3, so no run is refused as a rollback. When the third is published the
  // second is the one replaced, so only the copies of the first are free to go.
  for (const auto& source : {first, second, third}) {
    const auto published = publish(source, {"--prune"});
    ASSERT_EQ(published.status, 0) << published.err;
  }
  auto client = store_client(bucket_);
  std::set<std::string> copies;
  for (const std::string& key : keys_of(*client, "live/")) {
    if (key.starts_with("live/snapshots/")) copies.insert(key);
  }
  std::set<std::string> expected = snapshot_keys(second);
  // merge forms the union, and a copy both releases share stays in once. Equality then checks both
  // ways: no copy of releases 2 and 3 is missing, and none that only release 1 had is left.
  expected.merge(snapshot_keys(third));
  EXPECT_EQ(copies, expected);
  EXPECT_EQ(verify_signed_public().status, 0);
}

}  // namespace
}  // namespace wendlecrow::tools::test
