// `packsplit publish` of trees with a paged directory against a real object store: the root and
// the pages go up before manifest.json with immutable caching and verify through the anonymous URL
// (a signed tree with `verify --key` too); an unchanged re-publish writes nothing; --dry-run counts
// them; --prune keeps the directory of the replaced release, and refuses to guess when it cannot
// read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "publish_fixture.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/locations.hpp"

namespace wendlecrow::tools::test {
namespace {

namespace fs = std::filesystem;

// The tree's directory files (root and pages) as keys under `prefix`/.
std::set<std::string> directory_keys(const fs::path& tree, const std::string& prefix = "live") {
  // The tree must have been baked with --directory, since the directory member is taken with
  // value() and not tested first.
  auto source = manifest::open_directory_source(tree.string());
  const auto paths =
      manifest::directory_file_paths(*source, manifest::load_tree(*source).directory.value());
  EXPECT_TRUE(paths) << paths.error();
  std::set<std::string> keys;
  // With the prefix in front, the names take the form that keys_of returns and that the request
  // log gives after the bucket, so the sets compare directly.
  for (const std::string& path : *paths) keys.insert(prefix + "/" + path);
  return keys;
}

// Sums only the entries directly in `dir`, as directory_iterator does not descend, so the
// directory has to be flat for the figure to cover it.
std::uint64_t bytes_under(const fs::path& dir) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) bytes += entry.file_size();
  return bytes;
}

// The figures of a dry run's summary line: uploads and their bytes.
std::pair<std::uint64_t, std::uint64_t> dry_run_uploads(const std::string& out) {
  std::uint64_t uploads = 0, bytes = 0;
  const auto at = out.find("publish: dry run: ");
  EXPECT_NE(at, std::string::npos) << out;
  // A result of 2 means both numbers were read. The scan starts at the position found above, so
  // other lines may come before the summary.
  EXPECT_EQ(std::sscanf(out.c_str() + at, "publish: dry run: %lu to upload (%lu bytes)", &uploads,
                        &bytes),
            2)
      << out;
  return {uploads, bytes};
}

using PublishDirectory = PublishTest;

TEST_F(PublishDirectory, TheDirectoryGoesUpBeforeTheManifestAndVerifiesThroughTheAnonymousUrl) {
  const Resources resources = make_resources(40, 31);
  const auto source = bake(resources, 2, {"--directory", "--packs"});
  const std::set<std::string> directory = directory_keys(source);
  const auto first = publish(source);
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  // This has to come before expect_unchanged_republish, which discards the log entries of the
  // first publish that are examined here.
  expect_immutable_before_manifest(directory);

  const auto verified = verify_public();
  EXPECT_EQ(verified.status, 0) << verified.out;
  std::set<std::string> read;
  for (const auto& request : store().public_requests(bucket_)) {
    // Cuts the path down to the key, so "/x/live/directory/y" becomes "live/directory/y". Without
    // "/live/" in the path, npos + 1 wraps to 0 and the path stays whole.
    const std::string key = request.path.substr(request.path.find("/live/") + 1);
    // Only GETs count, because expect_immutable_before_manifest has already asked for the headers
    // of the same keys through the anonymous URL.
    if (request.method == "GET" && key.starts_with("live/directory/")) {
      EXPECT_TRUE(read.insert(key).second) << key << " read once";
    }
  }
  // Together with the insert check above, this shows that verify read each directory file exactly
  // once and nothing else under live/directory/.
  EXPECT_EQ(read, directory);

  expect_unchanged_republish(source);

  // The dry run lists each directory file and counts it: against the same release without a
  // directory, its figures grow by the directory's files and bytes (and the manifest's member).
  const std::string dry_run = expect_dry_run_uploads(source, directory);
  // Same resources and manifest version, only without --directory. Both dry runs go to elsewhere/,
  // where nothing was published, so no file is left out of the counts as already present.
  const auto without = bake(resources, 2, {"--packs"});
  const auto plain = dry_run_uploads(publish(without, {"--dry-run"}, "elsewhere").out);
  const auto with = dry_run_uploads(dry_run);
  // manifest.json is uploaded in both runs, so the number of uploads differs by the directory
  // files alone, while the byte total below also takes in the difference in manifest size.
  EXPECT_EQ(with.first, plain.first + directory.size());
  EXPECT_EQ(with.second, plain.second + bytes_under(source / "directory") +
                             fs::file_size(source / "manifest.json") -
                             fs::file_size(without / "manifest.json"));
}

TEST_F(PublishDirectory, PruneKeepsTheDirectoryOfTheReplacedRelease) {
  const Resources r1 = make_resources(30, 32);
  // The three releases differ in one resource, the first in key order, which is eor/cell
  // 0x06000000 because make_resources puts index 0 in eor/cell. One extra byte is enough to change
  // its contents.
  Resources r2 = r1, r3 = r1;
  r2.begin()->second.push_back('2');
  r3.begin()->second.push_back('3');
  const std::vector<std::string> options = {"--directory"};
  const auto s1 = bake(r1, 2, options), s2 = bake(r2, 2, options), s3 = bake(r3, 2, options);
  const auto d1 = directory_keys(s1), d2 = directory_keys(s2), d3 = directory_keys(s3);
  auto client = store_client(bucket_);

  ASSERT_EQ(publish(s1, {"--prune"}).status, 0);
  ASSERT_EQ(publish(s2, {"--prune"}).status, 0);
  // After the second publish the first release is the one just replaced, so --prune must have left
  // its directory in place beside the new one.
  auto keys = keys_of(*client);
  for (const auto* directory : {&d1, &d2}) {
    for (const std::string& key : *directory) EXPECT_TRUE(keys.contains(key)) << key;
  }
  const auto third = publish(s3, {"--prune"});
  ASSERT_EQ(third.status, 0) << third.err;
  keys = keys_of(*client);
  std::size_t gone = 0;
  for (const std::string& key : d1) {
    // A directory file can carry the same name in several releases. One from the first release may
    // go only if neither the replaced release nor the new one names it.
    const bool needed = d2.contains(key) || d3.contains(key);
    EXPECT_EQ(keys.contains(key), needed) << key;
    gone += needed ? 0 : 1;
  }
  // Without this the loop would also pass if every file of the first directory were still needed
  // and nothing had been pruned.
  EXPECT_GT(gone, 0u) << "the first release's root at least is gone";
  for (const auto* directory : {&d2, &d3}) {
    for (const std::string& key : *directory) EXPECT_TRUE(keys.contains(key)) << key;
  }
  const auto verified = verify_public();
  EXPECT_EQ(verified.status, 0) << verified.out;
}

TEST_F(PublishDirectory, PruneRefusesWhenTheReplacedDirectoryCannotBeRead) {
  const Resources r1 = make_resources(20, 33);
  Resources r2 = r1;
  r2.begin()->second.push_back('2');
  const auto s1 = bake(r1, 2, {"--directory"}), s2 = bake(r2, 2, {"--directory"});
  ASSERT_EQ(publish(s1).status, 0);
  auto client = store_client(bucket_);
  const auto d1 = directory_keys(s1);
  // Takes the first page in key order. Any page would do, since the test only needs one file that
  // the served release names and the store no longer has.
  const std::string page =
      *std::find_if(d1.begin(), d1.end(), [](auto& key) { return key.ends_with(".page"); });
  ASSERT_TRUE(client->run(net::delete_objects({page})));
  // Moves the log position past the first publish and the deletion above, so that the count at the
  // end covers the refused run alone.
  writes_since_last();

  const auto refused = publish(s2, {"--prune"});
  EXPECT_EQ(refused.status, 1);
  // page.substr(5) drops "live/", leaving the path relative to DEST. The text before it must match
  // in full, and if the path is absent find gives npos, the whole output is compared and the check
  // fails.
  EXPECT_EQ(refused.err.substr(0, refused.err.find(page.substr(5))),
            "Error: cannot read the directory of the release DEST serves, so --prune cannot tell "
            "which of its files it still needs: ");
  EXPECT_TRUE(refused.err.ends_with("; nothing was sent\n")) << refused.err;
  // The total includes batch deletes, so this rules out pruning as well as uploads.
  EXPECT_EQ(writes_since_last().total(), 0u);
}

TEST_F(PublishDirectory, ASignedTreeWithADirectoryVerifiesWithTheKeyThroughTheAnonymousUrl) {
  const fs::path key = dir_ / "release.key";
  const auto made = testing::run_process({testing::packsplit_exe(), "keygen", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto source = bake(make_resources(20, 34), 2,
                           {"--directory", "--sign-key", key.string(), "--release-version", "1"});
  const auto published = publish(source);
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  // Verification gets the public half, which keygen wrote beside the key with .pub added to its
  // name.
  const auto checked =
      testing::run_process({testing::packsplit_exe(), "verify", "--key", key.string() + ".pub",
                            store().public_url(bucket_) + "/live"},
                           {}, 240);
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_TRUE(checked.out.ends_with("; 0 problems found\n")) << checked.out;
  std::set<std::string> read;
  for (const auto& request : store().public_requests(bucket_)) {
    const std::string path = request.path.substr(request.path.find("/live/") + 1);
    if (path.starts_with("live/directory/")) read.insert(path);
  }
  // The set ignores repeated reads, so this checks that the signed tree's directory was read
  // completely, not how often.
  EXPECT_EQ(read, directory_keys(source));
}

}  // namespace
}  // namespace wendlecrow::tools::test
