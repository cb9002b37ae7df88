// `packsplit publish` against a real object store: what lands in the store verifies clean through
// the anonymous URL players use, a second run writes nothing, a new release sends exactly its
// changes, --prune removes exactly what only the release before last referenced, --dry-run
// writes nothing. Writes are counted from the store's access log.
#include <gtest/gtest.h>

#include <sstream>

#include "publish_fixture.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/net/s3_client.hpp"

namespace wendlecrow::tools::test {
namespace {

// A shard is named by the first 32 hex digits of the SHA-256 of its bytes, in a folder named by
// the first two: a digest starting ab12 gives live/shards/ab/ab12... Resources with equal bytes
// share one key, which is why callers collect these keys in sets.
std::string shard_key(const std::vector<std::uint8_t>& bytes) {
  const std::string digest = manifest::sha256_hex(bytes).substr(0, 32);
  return fmt::format("live/shards/{}/{}.bin", digest.substr(0, 2), digest);
}

// A link is named by its resource, not its contents: number 0x0A000000 ends in /0x0A000000.bin.
// New bytes therefore leave the key as it was, and the link has to be copied again from the new
// shard.
std::string link_key(const std::pair<std::string, std::uint32_t>& key) {
  return fmt::format("live/shards/{}/0x{:08X}.bin", manifest::namespace_slug(key.first),
                     key.second);
}

// The top-level files of two bakes that differ, as keys under live/.
std::set<std::string> changed_index_files(const std::filesystem::path& a,
                                          const std::filesystem::path& b) {
  std::set<std::string> changed;
  for (const std::string path :
       {"boot.wca", "manifest.json", "manifest/eor-cell.bin", "manifest/eor-portal.bin"}) {
    // A file that only one tree has counts as changed. The existence checks come first so that
    // read_file is never asked for a missing file.
    if (!std::filesystem::exists(a / path) || !std::filesystem::exists(b / path) ||
        testing::read_file(a / path) != testing::read_file(b / path)) {
      changed.insert("live/" + path);
    }
  }
  return changed;
}

// The bytes of the files of a tree, links not counted.
std::uint64_t file_bytes(const std::filesystem::path& tree) {
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    // is_regular_file follows a symlink, so without the first test each link would add the size of
    // its target again.
    if (!entry.is_symlink() && entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// The release before, with `changed` resources given new bytes, `added` new ones and `removed`
// ones dropped, counted from the front of each list.
Resources next_release(Resources resources, int changed, int added, int removed, int seed) {
  // One iterator serves both loops, so the dropped resources are the ones right after the changed
  // ones: with 3 changed and 2 removed, entries 0 to 2 get new bytes and 3 and 4 go. The list must
  // hold at least changed + removed entries, or the iterator runs past the end.
  auto it = resources.begin();
  for (int i = 0; i < changed; ++i, ++it) {
    // The seed is part of the appended bytes, so a resource changed in two releases with different
    // seeds gets different bytes, and a different shard, each time.
    it->second.insert(it->second.end(), {'v', static_cast<std::uint8_t>(seed)});
  }
  for (int i = 0; i < removed; ++i) it = resources.erase(it);
  for (int i = 0; i < added; ++i) {
    const std::string text = fmt::format("added resource {} of seed {}", i, seed);
    // Each seed has its own block of 100 numbers, so releases made with different seeds do not
    // overwrite each other's additions while `added` is at most 100: seed 4, i 1 gives 0x0A000000
    // + 401.
    resources[{"eor/portal", static_cast<std::uint32_t>(0x0A000000 + seed * 100 + i)}] =
        std::vector<std::uint8_t>(text.begin(), text.end());
  }
  return resources;
}

TEST_F(PublishTest, V2TreeVerifiesThroughTheAnonymousUrlAndARepublishWritesNothing) {
  const Resources resources = make_resources(36, 1);
  const auto source = bake(resources);
  std::set<std::string> shards, links;
  for (const auto& [key, bytes] : resources) {
    shards.insert(shard_key(bytes));
    links.insert(link_key(key));
  }

  const auto first = publish(source);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The 4 are the boot pack, two catalogs and manifest.json. Links are counted as copies and send
  // no bytes, which is why file_bytes leaves them out.
  EXPECT_EQ(first.out,
            fmt::format("publish: {} uploaded ({} bytes), {} copied, 0 unchanged, 0 deleted; "
                        "manifest at {}/{}/live/manifest.json\n",
                        shards.size() + 4, file_bytes(source), links.size(), store().endpoint(),
                        bucket_));

  // Shards, then links, then boot pack and catalogs, then the manifest, as the store saw them.
  const auto requests = requests_since_last();
  std::vector<std::string> order;
  for (const auto& request : requests) {
    if (request.method != "PUT") continue;
    // The logged path is /BUCKET/KEY, so the bucket name and two slashes are skipped.
    const std::string key = request.path.substr(bucket_.size() + 2);
    // The copy flag is tested first, since a link is also written by PUT. A key that fits no other
    // kind falls through to index.
    order.push_back(request.copy                  ? "link"
                    : shards.contains(key)        ? "shard"
                    : key == "live/manifest.json" ? "manifest"
                                                  : "index");
  }
  // Equal ranks count as sorted, so uploads within one stage may come in whatever order. Between
  // stages the order matters: a link is copied from a shard that must already exist, and the
  // manifest may only appear once what it names is there.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const std::map<std::string, int> rank = {
        {"shard", 0}, {"link", 1}, {"index", 2}, {"manifest", 3}};
    return rank.at(a) < rank.at(b);
  }));
  EXPECT_EQ(std::count(order.begin(), order.end(), "link"), static_cast<long>(links.size()));
  EXPECT_EQ(order.back(), "manifest");

  const auto verified = verify_public();
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_TRUE(verified.out.ends_with("; 0 problems found\n")) << verified.out;

  // One key of each kind. A shard can be cached for good because new bytes get a new name; the
  // others are overwritten in place and must be revalidated.
  const std::map<std::string, std::string> cache_control = {
      {*shards.begin(), "public, max-age=31536000, immutable"},
      {*links.begin(), "no-cache"},  // a link keeps its name when its resource changes
      {"live/manifest/eor-portal.bin", "no-cache"},
      {"live/boot.wca", "no-cache"},
      {"live/manifest.json", "no-cache"}};
  for (const auto& [key, expected] : cache_control) {
    const std::string headers = store().public_headers(bucket_, key);
    // The line end is part of the text searched for, so a header that goes on with further
    // directives does not match.
    EXPECT_NE(headers.find("Cache-Control: " + expected + "\r\n"), std::string::npos) << key << "\n"
                                                                                      << headers;
  }
  EXPECT_NE(
      store().public_headers(bucket_, "live/manifest.json").find("Content-Type: application/json"),
      std::string::npos);

  const auto again = publish(source);
  ASSERT_EQ(again.status, 0) << again.err;
  // Every object of the first run, links included, now counts as unchanged.
  EXPECT_EQ(again.out, fmt::format("publish: 0 uploaded (0 bytes), 0 copied, {} unchanged, 0 "
                                   "deleted; manifest at {}/{}/live/manifest.json\n",
                                   shards.size() + links.size() + 4, store().endpoint(), bucket_));
  const auto repeat = requests_since_last();
  // What is unchanged is decided from the listing and the source alone, with no request per
  // object. ASSERT is needed because repeat[0] is read next.
  ASSERT_EQ(repeat.size(), 1u) << "one listing and nothing else";
  EXPECT_EQ(repeat[0].method, "GET");
  EXPECT_NE(repeat[0].path.find("list-type=2"), std::string::npos);
}

TEST_F(PublishTest, V1TreeVerifiesThroughTheAnonymousUrl) {
  const auto source = bake(make_resources(20, 2), 1);
  const auto run = publish(source, {}, "v1/live");
  ASSERT_EQ(run.status, 0) << run.err;
  // A version 1 tree has no links, so publishing it makes no server-side copies.
  EXPECT_TRUE(run.out.find(", 0 copied, 0 unchanged,") != std::string::npos) << run.out;
  const auto verified = verify_public("v1/live");
  EXPECT_EQ(verified.status, 0) << verified.out;
  // Position 0 means the output starts with this text: the second run uploads nothing.
  EXPECT_EQ(publish(source, {}, "v1/live").out.find("publish: 0 uploaded"), 0u);
  // Read after both publishes, so it shows that neither made a copy.
  const auto writes = writes_since_last();
  EXPECT_EQ(writes.copies.size(), 0u);
}

TEST_F(PublishTest, ANewReleaseSendsExactlyItsChangedShardsLinksAndIndexFiles) {
  const Resources first = make_resources(45, 3);
  // 3 resources changed, 2 added and 2 removed: 5 new shards and 5 links to copy.
  const Resources second = next_release(first, 3, 2, 2, 4);
  const auto first_source = bake(first), second_source = bake(second);
  ASSERT_EQ(publish(first_source).status, 0);
  // Empties the log of the first release's writes.
  writes_since_last();

  const auto run = publish(second_source);
  ASSERT_EQ(run.status, 0) << run.err;
  // Multisets, so that a key written twice does not pass for one written once.
  std::multiset<std::string> puts, copies;
  for (const auto& [key, bytes] : second) {
    const auto before = first.find(key);
    // Skips resources the store already holds with the same bytes. Removed ones never come up in
    // this loop, and as this run does not prune, they lead to no request at all.
    if (before != first.end() && before->second == bytes) continue;
    puts.insert(shard_key(bytes));
    copies.insert(link_key(key));
  }
  for (const std::string& key : changed_index_files(first_source, second_source)) puts.insert(key);
  const Writes writes = writes_since_last();
  EXPECT_EQ(writes.puts, puts);
  EXPECT_EQ(writes.copies, copies);
  // Batch deletes are POST requests, so both ways of deleting are covered.
  EXPECT_EQ(writes.deletes.size() + writes.posts, 0u);
  EXPECT_EQ(copies.size(), 5u);
  EXPECT_TRUE(puts.contains("live/manifest.json"));

  const auto verified = verify_public();
  EXPECT_EQ(verified.status, 0) << verified.out;
}

TEST_F(PublishTest, PruneOverThreeReleasesRemovesExactlyWhatOnlyTheFirstReferenced) {
  const Resources r1 = make_resources(30, 5);
  const Resources r2 = next_release(r1, 4, 2, 3, 6);
  const Resources r3 = next_release(r2, 4, 1, 2, 7);
  const auto s1 = bake(r1), s2 = bake(r2), s3 = bake(r3);
  auto client = store_client(bucket_);
  // Objects of other names under the prefix, and one beside it, are never touched.
  const std::vector<std::string> foreign = {"live/notes.txt", "live/shards/README",
                                            "live/shards/ab/not-a-shard.bin",
                                            "other/manifest.json"};
  // These are put before the first publish, so each of the three pruning runs gets a chance to
  // delete them.
  for (const std::string& key : foreign) {
    auto put = client->run(net::put_object(
        key, [] { return expected<net::Bytes, std::string>(net::Bytes{'x'}); }, {}));
    ASSERT_TRUE(put) << put.error().message;
  }

  ASSERT_EQ(publish(s1, {"--prune"}).status, 0);
  const auto second = publish(s2, {"--prune"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The release just replaced is kept, so the second run has nothing to delete yet; what only the
  // first one used goes when the third is published.
  EXPECT_NE(second.out.find(", 0 deleted;"), std::string::npos) << second.out;
  const auto after_second = keys_of(*client);
  writes_since_last();

  const auto third = publish(s3, {"--prune"});
  ASSERT_EQ(third.status, 0) << third.err;
  const auto after_third = keys_of(*client);

  std::set<std::string> needed_by_2_or_3;
  for (const Resources* release : {&r2, &r3}) {
    for (const auto& [key, bytes] : *release) {
      needed_by_2_or_3.insert(shard_key(bytes));
      needed_by_2_or_3.insert(link_key(key));
    }
  }
  // The old shards of what the second release changed or dropped, plus the links of what it
  // dropped. A changed resource keeps its link name, so its link stays needed. If all resources
  // have different bytes, that is 4 + 3 shards and 3 links, 10 keys.
  std::set<std::string> only_first;
  for (const auto& [key, bytes] : r1) {
    for (const std::string& path : {shard_key(bytes), link_key(key)}) {
      if (!needed_by_2_or_3.contains(path)) only_first.insert(path);
    }
  }
  // With an empty set the comparison below would hold even if pruning did nothing.
  ASSERT_FALSE(only_first.empty());
  std::set<std::string> removed;
  // Keys present after the second run and gone after the third. set_difference needs both ranges
  // sorted, which sets are.
  std::set_difference(after_second.begin(), after_second.end(), after_third.begin(),
                      after_third.end(), std::inserter(removed, removed.end()));
  EXPECT_EQ(removed, only_first);
  EXPECT_NE(third.out.find(fmt::format(", {} deleted;", only_first.size())), std::string::npos)
      << third.out;
  for (const std::string& key : foreign) EXPECT_TRUE(after_third.contains(key)) << key;

  const Writes writes = writes_since_last();
  // The log was emptied after the second run, so this counts the third alone. The few keys fit
  // well within the 1000 that one S3 DeleteObjects request may name.
  EXPECT_EQ(writes.posts, 1) << "one DeleteObjects batch";
  const auto verified = verify_public();
  EXPECT_EQ(verified.status, 0) << verified.out;
}

// The batch-delete body carries keys as XML text: every character markup reserves must reach the
// store as the key it names, or the wrong object (or none) is deleted.
TEST_F(PublishTest, BatchDeleteRemovesKeysHoldingMarkupCharacters) {
  auto client = store_client(bucket_);
  // The last key already looks like an escaped ampersand: sent without escaping, it would be read
  // back as live/& and the real object would stay.
  const std::vector<std::string> keys = {"live/a&b", "live/<c>", "live/\"d\"", "live/it's",
                                         "live/&amp;"};
  for (const std::string& key : keys) {
    auto put = client->run(net::put_object(
        key, [] { return expected<net::Bytes, std::string>(net::Bytes{'x'}); }, {}));
    ASSERT_TRUE(put) << put.error().message;
  }
  ASSERT_EQ(keys_of(*client).size(), keys.size());
  auto answer = client->run(net::delete_objects(keys));
  ASSERT_TRUE(answer) << answer.error().message;
  // S3 can answer a batch delete with success and still list keys that failed in the body, so the
  // body is checked as well as the status.
  EXPECT_EQ(net::delete_failures(*answer), std::vector<std::string>());
  // Deleting a key that does not exist also counts as success in S3, so only a fresh listing
  // proves that the right objects went.
  EXPECT_EQ(keys_of(*client), std::set<std::string>());
}

TEST_F(PublishTest, DryRunPrintsThePlanAndSendsNoWrite) {
  const Resources first = make_resources(24, 8);
  const Resources second = next_release(first, 2, 1, 1, 9);
  const auto s1 = bake(first), s2 = bake(second);
  ASSERT_EQ(publish(s1).status, 0);
  writes_since_last();

  // The second release drops a resource, yet the plan must hold no delete, because the first
  // release is the one being replaced.
  const auto run = publish(s2, {"--dry-run", "--prune"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(writes_since_last().total(), 0u);
  // Lines "upload KEY (N bytes)", "copy SHARD -> LINK", "delete KEY", then the summary.
  std::map<std::string, std::string> uploads;
  std::set<std::string> copies, deletes;
  std::string summary;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string verb, key, rest;
    words >> verb >> key;
    // `rest` keeps the space after the key, which is why the expected text below starts with one.
    std::getline(words, rest);
    if (verb == "upload") {
      uploads[key] = rest;
    } else if (verb == "copy") {
      // Here `key` is the shard and `rest` is " -> LINK", so the link is what follows the last
      // space.
      copies.insert(rest.substr(rest.rfind(' ') + 1));
    } else if (verb == "delete") {
      deletes.insert(key);
    } else {
      // A line with no known verb is taken as the summary, and the last such line wins.
      summary = line;
    }
  }
  std::set<std::string> changed = changed_index_files(s1, s2), expected_copies;
  for (const auto& [key, bytes] : second) {
    const auto before = first.find(key);
    if (before != first.end() && before->second == bytes) continue;
    changed.insert(shard_key(bytes));
    expected_copies.insert(link_key(key));
  }
  std::map<std::string, std::string> expected_uploads;
  std::uint64_t bytes = 0;
  for (const std::string& key : changed) {
    // Dropping the 5 characters of live/ turns the key into the file's path within the tree.
    const auto size = std::filesystem::file_size(s2 / key.substr(5));
    expected_uploads[key] = fmt::format(" ({} bytes)", size);
    bytes += size;
  }
  EXPECT_EQ(uploads, expected_uploads);
  EXPECT_EQ(copies, expected_copies);
  EXPECT_TRUE(deletes.empty()) << "the replaced release keeps its objects";
  // A shard and a link for each resource plus the 4 index files, given that no two resources share
  // bytes. With 24 resources that is 52; if all four index files differ, 7 uploads and 3 copies
  // leave 42 unchanged.
  const std::size_t objects = 2 * second.size() + 4;
  EXPECT_EQ(summary, fmt::format("publish: dry run: {} to upload ({} bytes), {} to copy, {} "
                                 "unchanged, 0 to delete; nothing was sent",
                                 changed.size(), bytes, expected_copies.size(),
                                 objects - changed.size() - expected_copies.size()));
}

TEST_F(PublishTest, ASourceWithProblemsIsRefusedWithVerifysLinesBeforeAnyRequest) {
  const Resources resources = make_resources(12, 10);
  const auto source = bake(resources);
  // The path within the tree, without live/, as the problem lines print it.
  const std::string shard = shard_key(resources.begin()->second).substr(5);
  // The replacement text is 7 bytes long, the size the message below reports.
  testing::write_file(source / shard, std::string("damaged"));

  const auto run = publish(source);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find(shard + ": 7 bytes, but "), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("has 1 problem (listed above); nothing was sent"), std::string::npos)
      << run.err;
  // Not even a listing is sent: the source is checked before the store is contacted.
  EXPECT_TRUE(requests_since_last().empty());
}

TEST_F(PublishTest, ListingsAreReadPageAfterPage) {
  const auto source = bake(make_resources(15, 11));
  ASSERT_EQ(publish(source).status, 0);
  auto client = store_client(bucket_);
  // The same listing read once in pages of 1000 and once in pages of 7 must give the same keys and
  // ETags in the same order.
  const auto whole = client->list("live/", 1000), paged = client->list("live/", 7);
  ASSERT_TRUE(whole && paged);
  // More than 14 objects means at least three pages of 7, so a page that is neither first nor last
  // is read too.
  ASSERT_GT(whole->size(), 14u);
  // Has to stop the test on a mismatch, since the loop indexes both lists by the size of one.
  ASSERT_EQ(paged->size(), whole->size());
  for (std::size_t i = 0; i < whole->size(); ++i) {
    EXPECT_EQ((*paged)[i].key, (*whole)[i].key);
    EXPECT_EQ((*paged)[i].etag, (*whole)[i].etag);
  }
  std::size_t listings = 0;
  for (const auto& request : requests_since_last())
    listings += request.path.find("list-type=2") != std::string::npos;
  // One listing by the publish, one for the whole list, and one per page of 7, rounded up: 34
  // objects give (34 + 6) / 7 = 5 pages, 7 listings in all.
  EXPECT_EQ(listings, 1 + 1 + (whole->size() + 6) / 7);
}

}  // namespace
}  // namespace wendlecrow::tools::test
