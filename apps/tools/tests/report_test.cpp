// `packsplit report` on two bakes of small archives that differ in a known set of resources: the
// numbers embedded in the page are those `ls` and `diff --json` give, the page is the same read
// over HTTP as from disk, failures exit as the other reading commands do and leave no half page,
// the progress line on a terminal names its steps, a packed tree's packs are described, a list of
// changes cut short keeps the additions and removals, and text from a tree that holds markup is
// escaped.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <sstream>

#include "baked_tree_fixture.hpp"
#include "bundle_fixture.hpp"
#include "report_page.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/static_host.hpp"
#include "wendlecrow/testing/wca_builder.hpp"
#include "wendlecrow/tools/report/page.hpp"

namespace wendlecrow::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ArchiveResource;
using test::bake_archive;
using test::lines_of;
using test::packsplit;
using test::page_data;
using test::tally;

std::string blob(char fill, std::size_t size) { return std::string(size, fill); }

// Old and new differ in: eor/portal 0x01000002 changed, 0x06000003 removed, 0x06000004 and the
// boot pack's 0x0E000007 added, a/x 9 added with the content of a/x 1 (nothing new to download)
// and eor/cell 0xA9B5FFFF changed. Sizes spread over several histogram buckets, one is empty.
const std::vector<ArchiveResource> kOld = {
    {"a/x", 1, "one"},
    {"a/x", 2, ""},
    {"eor/cell", 0xA9B4FFFE, blob('i', 40)},
    {"eor/cell", 0xA9B4FFFF, blob('r', 300)},
    {"eor/cell", 0xA9B50100, blob('c', 5000)},
    {"eor/cell", 0xA9B5FFFF, blob('s', 280)},
    {"eor/portal", 0x01000001, blob('g', 2000)},
    {"eor/portal", 0x01000002, blob('h', 2100)},
    {"eor/portal", 0x06000003, blob('t', 70000)},
    {"eor/portal", 0x0E000002, blob('f', 17)},
};
const std::vector<ArchiveResource> kNew = {
    {"a/x", 1, "one"},
    {"a/x", 2, ""},
    {"a/x", 9, "one"},
    {"eor/cell", 0xA9B4FFFE, blob('i', 40)},
    {"eor/cell", 0xA9B4FFFF, blob('r', 300)},
    {"eor/cell", 0xA9B50100, blob('c', 5000)},
    {"eor/cell", 0xA9B5FFFF, blob('S', 281)},
    {"eor/portal", 0x01000001, blob('g', 2000)},
    {"eor/portal", 0x01000002, blob('H', 2500)},
    {"eor/portal", 0x06000004, blob('u', 130000)},
    {"eor/portal", 0x0E000002, blob('f', 17)},
    {"eor/portal", 0x0E000007, blob('e', 9)},
};

std::string read_text(const fs::path& path) {
  const auto bytes = testing::read_file(path);
  return {bytes.begin(), bytes.end()};
}

struct Listed {
  std::string label, id;
  std::uint64_t size;
  std::string digest;
};

// `packsplit ls` of a tree, parsed.
std::vector<Listed> ls(const std::string& tree) {
  std::vector<Listed> listed;
  for (const std::string& line : lines_of(packsplit({"ls", tree}).out)) {
    std::istringstream fields(line);
    Listed item;
    std::getline(fields, item.label, '\t');
    std::getline(fields, item.id, '\t');
    fields >> item.size >> item.digest;
    listed.push_back(item);
  }
  return listed;
}

json tally_of(const std::vector<Listed>& items) {
  std::uint64_t bytes = 0;
  for (const Listed& item : items) bytes += item.size;
  return tally(items.size(), bytes);
}

// Distinct contents by digest, first occurrence kept.
std::vector<Listed> distinct(const std::vector<Listed>& items) {
  std::set<std::string> seen;
  std::vector<Listed> out;
  for (const Listed& item : items) {
    if (seen.insert(item.digest).second) out.push_back(item);
  }
  return out;
}

std::map<std::pair<std::string, std::string>, Listed> by_key(const std::vector<Listed>& items) {
  std::map<std::pair<std::string, std::string>, Listed> map;
  for (const Listed& item : items) map.emplace(std::pair(item.label, item.id), item);
  return map;
}

class ReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    bake_archive(kOld, *dir_ / "old");
    bake_archive(kNew, *dir_ / "new");
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string old_out() { return (*dir_ / "old/out").string(); }
  static std::string new_out() { return (*dir_ / "new/out").string(); }

  static testing::TempDir* dir_;
};
testing::TempDir* ReportTest::dir_ = nullptr;

TEST_F(ReportTest, ThePageHoldsTheNumbersOfLsAndDiff) {
  testing::TempDir scratch;
  const std::string page = (scratch / "page.html").string();
  auto run = packsplit({"report", "--base", old_out(), "--output", page, new_out()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const json data = page_data(read_text(page));
  ASSERT_TRUE(data.is_object());
  const json& tree = data["tree"];
  const auto listed = ls(new_out()), old_listed = ls(old_out());

  EXPECT_EQ(tree["resources"], tally_of(listed));
  EXPECT_EQ(tree["contents"], tally_of(distinct(listed)));
  EXPECT_EQ(tree["version"], 2);
  EXPECT_EQ(tree["generated_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(data["generated"], "2023-11-14T22:13:20Z");

  // Namespaces and their kinds: totals as ls lists them, kinds named as the decoders name them.
  std::map<std::string, std::vector<Listed>> per_namespace;
  for (const Listed& item : listed) per_namespace[item.label].push_back(item);
  ASSERT_EQ(tree["namespaces"].size(), per_namespace.size());
  for (const json& ns : tree["namespaces"]) {
    const auto& items = per_namespace[ns["namespace"].get<std::string>()];
    EXPECT_EQ(json({{"count", ns["count"]}, {"bytes", ns["bytes"]}}), tally_of(items));
  }
  const auto kinds_of = [&](std::size_t index) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> kinds;
    for (const json& kind : tree["namespaces"][index]["kinds"]) {
      kinds[kind["kind"]] = {kind["count"], kind["bytes"]};
    }
    return kinds;
  };
  using Kinds = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(kinds_of(0), (Kinds{{"0x00", {3, 6}}}));
  EXPECT_EQ(
      kinds_of(1),
      (Kinds{{"Cell", {1, 5000}}, {"LandblockInfo", {1, 40}}, {"LandblockRecords", {2, 581}}}));
  EXPECT_EQ(kinds_of(2),
            (Kinds{{"GfxObj", {2, 4500}}, {"Texture", {1, 130000}}, {"0x0E", {2, 26}}}));

  // The histogram by powers of two, and the largest resources, larger first, ties in bundle order.
  std::map<std::uint64_t, std::vector<Listed>> buckets;
  for (const Listed& item : listed) buckets[std::bit_width(item.size)].push_back(item);
  json histogram = json::array();
  for (const auto& [bucket, items] : buckets) {
    const std::uint64_t low = bucket == 0 ? 0 : 1ull << (bucket - 1);
    const std::uint64_t high = bucket == 0 ? 0 : (1ull << bucket) - 1;
    json entry = {{"min", low}, {"max", high}};
    entry.update(tally_of(items));
    histogram.push_back(entry);
  }
  EXPECT_EQ(tree["histogram"], histogram);
  auto sorted = listed;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Listed& a, const Listed& b) { return a.size > b.size; });
  ASSERT_EQ(tree["largest"].size(), sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(tree["largest"][i]["namespace"], sorted[i].label) << i;
    EXPECT_EQ(tree["largest"][i]["id"], sorted[i].id) << i;
    EXPECT_EQ(tree["largest"][i]["size"], sorted[i].size) << i;
  }

  // The changes: the resources diff --json lists, with the bytes ls gives them; listed with the
  // additions and removals first, in bundle order, then the changes by new size, largest first
  // (diff lists them in bundle order, and the sort is stable).
  const json diff = json::parse(packsplit({"diff", "--json", old_out(), new_out()}).out);
  const json& delta = data["delta"];
  const auto now = by_key(listed), before = by_key(old_listed);
  using Key = std::pair<std::string, std::string>;
  std::vector<std::pair<std::string, Key>> gained_lost, changed;
  for (const auto& [mark, name] : {std::pair("+", "added"), {"-", "removed"}, {"~", "changed"}}) {
    std::vector<Listed> items;
    for (const json& change : diff[name]) {
      const Key key(change["namespace"].get<std::string>(), change["id"].get<std::string>());
      (std::string(mark) == "~" ? changed : gained_lost).push_back({mark, key});
      items.push_back(std::string(mark) == "-" ? before.at(key) : now.at(key));
    }
    EXPECT_EQ(delta[name], tally_of(items)) << name;
  }
  std::sort(gained_lost.begin(), gained_lost.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  std::stable_sort(changed.begin(), changed.end(), [&](const auto& a, const auto& b) {
    return now.at(a.second).size > now.at(b.second).size;
  });
  json expected_changes = json::array(), listed_changes = json::array();
  for (const auto* part : {&gained_lost, &changed}) {
    for (const auto& [mark, key] : *part) {
      expected_changes.push_back({{"mark", mark}, {"namespace", key.first}, {"id", key.second}});
    }
  }
  for (const json& change : delta["changes"]) {
    listed_changes.push_back(
        {{"mark", change["mark"]}, {"namespace", change["namespace"]}, {"id", change["id"]}});
  }
  EXPECT_EQ(listed_changes, expected_changes);
  // The largest change is not the first in bundle order: the fixture shows the order.
  EXPECT_NE(changed.front().second, Key(diff["changed"][0]["namespace"].get<std::string>(),
                                        diff["changed"][0]["id"].get<std::string>()));
  EXPECT_EQ(delta["unlisted_changes"], 0);
  // A returning player holds every old content: only the three new contents are fetched.
  std::set<std::string> old_digests;
  for (const Listed& item : old_listed) old_digests.insert(item.digest);
  std::vector<Listed> fresh;
  for (const Listed& item : distinct(listed)) {
    if (!old_digests.contains(item.digest)) fresh.push_back(item);
  }
  EXPECT_EQ(fresh.size(), 4u);
  EXPECT_EQ(delta["download"], tally_of(fresh));

  // The boot pack: the fixed portal ids and the landblock records and info the tree holds; its
  // landblock records of 0xA9B5 changed.
  EXPECT_EQ(tree["boot"]["resources"], tally(5, 17 + 9 + 40 + 300 + 281));
  EXPECT_EQ(data["base"]["boot"]["resources"], tally(4, 17 + 40 + 300 + 280));
  EXPECT_EQ(delta["boot"]["added"], tally(1, 9));
  EXPECT_EQ(delta["boot"]["removed"], tally(0, 0));
  EXPECT_EQ(delta["boot"]["changed"], tally(1, 281));
  EXPECT_EQ(delta["boot"]["changes"],
            json::parse(R"([{"mark": "~", "namespace": "eor/cell", "id": "0xA9B5FFFF",
                             "size": 281, "old_size": 280},
                            {"mark": "+", "namespace": "eor/portal", "id": "0x0E000007",
                             "size": 9}])"));
  EXPECT_EQ(tree["boot"]["walk"]["named"], 6 + 2 * 9);
  EXPECT_EQ(tree["boot"]["walk"]["in_tree"], tree["boot"]["resources"]);
  EXPECT_EQ(tree["boot"]["walk"]["in_boot"], tree["boot"]["resources"]);
  // Trees without packs say nothing of them.
  EXPECT_FALSE(tree.contains("packs"));
  EXPECT_FALSE(delta.contains("packs"));

  // The base's summary is the report of the base alone.
  const std::string alone = (scratch / "old.html").string();
  ASSERT_EQ(packsplit({"report", "--output", alone, old_out()}).status, 0);
  EXPECT_EQ(data["base"], page_data(read_text(alone))["tree"]);

  EXPECT_EQ(run.out,
            fmt::format("report: {} written — {} resources, {} bytes; vs {}: +{} ~{} "
                        "-{}, {} bytes to upload\n",
                        page, listed.size(), tree["resources"]["bytes"].get<std::uint64_t>(),
                        old_out(), diff["added"].size(), diff["changed"].size(),
                        diff["removed"].size(), delta["upload"]["bytes"].get<std::uint64_t>()));
}

// A version-1 manifest may name one content under several paths. A store holding that release
// holds every one of them, so the release against itself uploads nothing.
TEST_F(ReportTest, AContentUnderTwoPathsOfTheBaseIsHeldUnderBoth) {
  testing::TempDir scratch;
  const fs::path tree = scratch / "v1";
  const auto baked = packsplit({"--input", (*dir_ / "old/input.wca").string(), "--output",
                                tree.string(), "--manifest-version", "1"});
  ASSERT_EQ(baked.status, 0) << baked.err;
  json manifest = json::parse(read_text((tree / "manifest.json").string()));
  json& shards = manifest["shards"];
  ASSERT_TRUE(shards.contains("a/x:0x00000001"));
  json copy = shards["a/x:0x00000001"];
  copy["url"] = "extra/one.bin";
  shards["a/x:0x00000009"] = copy;
  fs::create_directories(tree / "extra");
  testing::write_file(tree / "extra/one.bin", std::string("one"));
  testing::write_file(tree / "manifest.json", manifest.dump(2));

  const std::string page = (scratch / "page.html").string();
  const auto run = packsplit({"report", "--base", tree.string(), "--output", page, tree.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const json upload = page_data(read_text(page))["delta"]["upload"];
  EXPECT_EQ(upload["uploads"], 0) << upload;
  EXPECT_EQ(upload["bytes"], 0) << upload;
}

// A signed tree's record is shown as it reads, without a key; an unsigned tree has none; a record
// that cannot be read is described and the page is still written.
TEST_F(ReportTest, ASignedTreeShowsItsRecord) {
  testing::TempDir scratch;
  const fs::path key = scratch / "release.key", tree = scratch / "signed";
  ASSERT_EQ(packsplit({"keygen", key.string()}).status, 0);
  const auto baked =
      packsplit({"--input", (*dir_ / "new/input.wca").string(), "--output", tree.string(),
                 "--sign-key", key.string(), "--release-version", "7", "--expires", "30d"});
  ASSERT_EQ(baked.status, 0) << baked.err;
  const json envelope = json::parse(read_text(tree / "release.json"));
  const std::string page = (scratch / "page.html").string();

  auto run = packsplit({"report", "--base", old_out(), "--output", page, tree.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  json data = page_data(read_text(page));
  const json& record = data["tree"]["record"];
  EXPECT_EQ(record["version"], 7);
  EXPECT_EQ(record["key_id"], envelope["signatures"][0]["keyid"]);
  ASSERT_TRUE(record["expires"].is_string());
  EXPECT_EQ(record["expires"].get<std::string>().size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
  EXPECT_TRUE(data["base"]["record"].is_null());
  EXPECT_NE(read_text(page).find("is signed: release 7, expires "), std::string::npos);

  testing::write_file(tree / "release.json", std::string("{\"payloadType\": 1}"));
  run = packsplit({"report", "--output", page, tree.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  data = page_data(read_text(page));
  const std::string problem = data["tree"]["record"]["problem"];
  EXPECT_TRUE(problem.starts_with("release.json: ")) << problem;
}

TEST_F(ReportTest, APageReadOverHttpIsThePageReadFromDisk) {
  if (!testing::StaticHost::available()) {
    if (std::getenv("CI") != nullptr) FAIL() << "nginx is not installed (scripts/setup.sh)";
    GTEST_SKIP() << "nginx is not installed";
  }
  testing::TempDir scratch;
  testing::StaticHost old_host(old_out()), new_host(new_out());
  const std::string old_url = fmt::format("http://127.0.0.1:{}/", old_host.port());
  const std::string new_url = fmt::format("http://127.0.0.1:{}/", new_host.port());
  const std::string from_disk = (scratch / "disk.html").string();
  const std::string over_http = (scratch / "http.html").string();
  const auto disk = packsplit({"report", "--base", old_out(), "--output", from_disk, new_out()});
  ASSERT_EQ(disk.status, 0) << disk.err;
  const auto run = packsplit({"report", "--output", over_http, "--base", old_url, new_url});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, fmt::format("report: {} written{}vs {}{}", over_http,
                                 disk.out.substr(disk.out.find(" — "),
                                                 disk.out.find("; vs ") + 2 - disk.out.find(" — ")),
                                 old_url, disk.out.substr(disk.out.find(": +"))));
  std::string page = read_text(over_http);
  for (const auto& [url, path] : {std::pair(new_url, new_out()), {old_url, old_out()}}) {
    for (std::size_t at; (at = page.find(url)) != std::string::npos;) {
      page.replace(at, url.size(), path);
    }
  }
  EXPECT_EQ(page, read_text(from_disk));
}

// A tree that cannot be read fails as `ls` fails on it (status 1, its message; an OLD that cannot
// be opened is named as the base), and leaves the page there before untouched with nothing beside
// it; an --output that is a directory is refused before anything is read; usage errors exit 2 as
// for the other commands.
TEST_F(ReportTest, FailuresExitAsTheOtherReadingCommandsAndLeaveNoHalfPage) {
  testing::TempDir scratch;
  test::copy_tree(new_out(), scratch / "broken");
  testing::write_file(scratch / "broken/manifest.json", std::string("{"));
  testing::write_file(scratch / "a-file", std::string("not a tree"));
  const std::string missing = (scratch / "missing").string(),
                    broken = (scratch / "broken").string(), file = (scratch / "a-file").string();
  const fs::path page = scratch / "pages/page.html";
  fs::create_directories(page.parent_path());
  testing::write_file(page, std::string("the page before"));

  struct Case {
    std::vector<std::string> args;
    std::string tree_ls_fails_on;
    std::string context;  // put in front of the message of ls
  };
  for (const Case& c : std::vector<Case>{{{missing}, missing, ""},
                                         {{broken}, broken, ""},
                                         {{"--base", missing, new_out()}, missing, "base "},
                                         {{"--base", file, new_out()}, file, "base "},
                                         {{"--base", old_out(), broken}, broken, ""},
                                         // OLD is read while SOURCE is, but only SOURCE's
                                         // problems are told when both fail.
                                         {{"--base", missing, broken}, broken, ""}}) {
    std::vector<std::string> args = {"report", "--output", page.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = packsplit(args);
    const auto ls = packsplit({"ls", c.tree_ls_fails_on});
    ASSERT_TRUE(ls.err.starts_with("Error: ")) << ls.err;
    EXPECT_EQ(run.status, 1) << c.args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + c.context + ls.err.substr(7));
    EXPECT_EQ(read_text(page), "the page before");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(page.parent_path()), fs::directory_iterator()), 1);

  // A page that cannot be written: status 1, the temporary file's creation named.
  const std::string nowhere = (scratch / "no-dir/page.html").string();
  auto run = packsplit({"report", "--output", nowhere, new_out()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string prefix = "Error: create \"" + (scratch / "no-dir/.page.html.").string();
  EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
  EXPECT_TRUE(run.err.ends_with("\": No such file or directory (os error 2)\n")) << run.err;

  // A directory as --output: named before any tree is read (a SOURCE that is missing is not
  // reached), and nothing is written in it or beside it.
  const fs::path directory = scratch / "pages/a-directory";
  fs::create_directory(directory);
  for (const std::string& tree : {new_out(), missing}) {
    run = packsplit({"report", "--output", directory.string(), tree});
    EXPECT_EQ(run.status, 1) << tree;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: --output \"" + directory.string() + "\" is a directory, not a file\n");
  }
  EXPECT_TRUE(fs::is_empty(directory));
  EXPECT_EQ(std::distance(fs::directory_iterator(page.parent_path()), fs::directory_iterator()), 2);

  const std::string usage =
      "\n\nUsage: wendlecrow-tools report [OPTIONS] SOURCE\n\nFor more information, try "
      "'--help'.\n";
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"report"}, "SOURCE is required"},
           {{"report", "--nope", new_out()}, "The following argument was not expected: --nope"},
           {{"report", new_out(), old_out()},
            "The following argument was not expected: " + old_out()},
           {{"report", "--boot-landblock", "xyz", new_out()},
            "--boot-landblock: invalid hex u32 \"xyz\": invalid digit found in string"},
           {{"report", "--base"}, "--base: 1 required OLD missing"}}) {
    run = packsplit(args);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: " + message + usage) << args.back();
  }
  run = testing::run_process({testing::packsplit_exe(), "report", "--output", nowhere, new_out()},
                             {{"SOURCE_DATE_EPOCH", "soon"}}, 60);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "error: invalid value \"soon\" for environment variable SOURCE_DATE_EPOCH: "
            "expected decimal seconds since 1970" +
                usage);
}

// On a terminal the progress line names each step of reading SOURCE (OLD is read beside it,
// unshown) and of writing the page, and is erased at the end. The steps count nothing, so the
// line shows no count.
TEST_F(ReportTest, OnATerminalTheProgressLineNamesEachStep) {
  testing::TempDir scratch;
  const std::string page = (scratch / "page.html").string();
  const auto run = testing::run_process_on_terminal(
      {testing::packsplit_exe(), "report", "--base", old_out(), "--output", page, new_out()},
      {{"SOURCE_DATE_EPOCH", "1700000000"}}, 120);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string line = "\r\033[Kpacksplit: report: ";
  EXPECT_EQ(run.err, line + "read " + new_out() + line + "boot pack of " + new_out() + line +
                         "write " + page + "\r\033[K");
  EXPECT_TRUE(run.out.starts_with("report: " + page + " written")) << run.out;
}

// A packed tree's page says what its packs hold, as the files on disk and the index say; an index
// that cannot be read is described, and the page is still written.
TEST_F(ReportTest, APackedTreeShowsItsPacks) {
  testing::TempDir scratch;
  bake_archive(kNew, scratch.path(), {"--packs"});
  const fs::path tree = scratch / "out";
  std::string index_path;
  std::uint64_t index_size = 0, pack_count = 0, pack_bytes = 0;
  for (const auto& entry : fs::directory_iterator(tree / "packs")) {
    const std::string name = "packs/" + entry.path().filename().string();
    if (name.ends_with(".index")) {
      index_path = name;
      index_size = entry.file_size();
    } else {
      ++pack_count;
      pack_bytes += entry.file_size();
    }
  }
  ASSERT_NE(index_path, "");
  const auto index = manifest::decode_pack_index(testing::read_file(tree / index_path));
  ASSERT_TRUE(index) << index.error();
  ASSERT_GT(pack_count, 0u);

  const std::string page = (scratch / "page.html").string();
  auto run = packsplit({"report", "--output", page, tree.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string html = read_text(page);
  EXPECT_EQ(page_data(html)["tree"]["packs"],
            json({{"problem", ""},
                  {"index", {{"path", index_path}, {"size", index_size}}},
                  {"packs", tally(pack_count, pack_bytes)},
                  {"contents", index->entries.size()}}));
  const std::string paragraph = fmt::format(
      "<p id=\"packs\">This release has packs: {} ({}) holding {} contents; the pack index "
      "<code>{}</code> is {}.</p>\n",
      pack_count, report::human_bytes(pack_bytes), index->entries.size(), index_path,
      report::human_bytes(index_size));
  EXPECT_NE(html.find(paragraph), std::string::npos) << paragraph;

  testing::write_file(tree / index_path, std::string(index_size, 'x'));
  run = packsplit({"report", "--output", page, tree.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  html = read_text(page);
  const std::string problem = index_path + ": SHA-256 differs from the manifest's";
  EXPECT_EQ(page_data(html)["tree"]["packs"]["problem"], problem);
  EXPECT_NE(html.find("<p id=\"packs\" class=\"minus\">This release has packs, but its pack "
                      "index is unreadable: " +
                      report::escape_html(problem) + "</p>\n"),
            std::string::npos);
}

// Each directory file of `tree` (root and pages, as its manifest reaches them) with its size.
std::map<std::string, std::uint64_t> directory_sizes(const fs::path& tree) {
  auto source = manifest::open_directory_source(tree.string());
  const auto paths =
      manifest::directory_file_paths(*source, manifest::load_tree(*source).directory.value());
  EXPECT_TRUE(paths) << paths.error();
  std::map<std::string, std::uint64_t> sizes;
  for (const std::string& path : paths.value()) sizes.emplace(path, fs::file_size(tree / path));
  return sizes;
}

// A tree with a directory: the page gives its root, its pages and its bytes against the catalogs
// (and the pack index, which this tree has not), as the files on disk are; with a base, the pages
// the release adds and those it keeps; a directory that cannot be read is described, and the page
// is still written.
TEST_F(ReportTest, ATreeWithADirectoryShowsItAndWhatTheReleaseChangesInIt) {
  testing::TempDir scratch;
  // The base differs from the release in one resource of eor/portal alone.
  std::vector<ArchiveResource> base = kNew;
  for (ArchiveResource& resource : base) {
    if (resource.id == 0x06000004) resource.text = blob('v', 1000);
  }
  bake_archive(base, scratch / "old", {"--directory"});
  bake_archive(kNew, scratch / "new", {"--directory"});
  const fs::path tree = scratch / "new/out";
  const auto sizes = directory_sizes(tree), base_sizes = directory_sizes(scratch / "old/out");
  auto source = manifest::open_directory_source(tree.string());
  const manifest::BakedTree baked = manifest::load_tree(*source);
  std::uint64_t whole_world = 0, page_bytes = 0, added_bytes = 0, kept_bytes = 0;
  std::uint64_t added = 0, kept = 0;
  for (const std::string& catalog : baked.catalogs) whole_world += fs::file_size(tree / catalog);
  for (const auto& [path, size] : sizes) {
    if (path == baked.directory->url) continue;
    page_bytes += size;
    (base_sizes.contains(path) ? kept : added) += 1;
    (base_sizes.contains(path) ? kept_bytes : added_bytes) += size;
  }
  ASSERT_GT(kept, 0u) << "the pages of a/x and eor/cell, which the release leaves alone";
  ASSERT_GT(added, 0u);

  const std::string page = (scratch / "page.html").string();
  auto run = packsplit(
      {"report", "--base", (scratch / "old/out").string(), "--output", page, tree.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string html = read_text(page);
  const json data = page_data(html);
  const std::uint64_t root_size = baked.directory->size;
  EXPECT_EQ(data["tree"]["directory"],
            json({{"problem", ""},
                  {"root", {{"path", baked.directory->url}, {"size", root_size}}},
                  {"pages", tally(sizes.size() - 1, page_bytes)},
                  {"bytes", root_size + page_bytes},
                  {"catalogs_and_index", whole_world}}));
  EXPECT_EQ(data["delta"]["directory"],
            json({{"read", true},
                  {"uploaded", tally(added, added_bytes)},
                  {"kept", tally(kept, kept_bytes)},
                  {"root", {{"size", root_size}, {"uploaded", true}}}}));
  const std::string paragraph = fmt::format(
      "<p id=\"directory\">This release has a paged directory: the root <code>{}</code> ({}) and "
      "{} pages ({}), {} in all, {} of the catalogs and pack index ({}) that a reader without it "
      "fetches first.</p>\n",
      baked.directory->url, report::human_bytes(root_size), sizes.size() - 1,
      report::human_bytes(page_bytes), report::human_bytes(root_size + page_bytes),
      fmt::format("{:.1f}%", 100.0 * static_cast<double>(root_size + page_bytes) /
                                 static_cast<double>(whole_world)),
      report::human_bytes(whole_world));
  EXPECT_NE(html.find(paragraph), std::string::npos) << paragraph;
  EXPECT_NE(html.find("<p id=\"base-directory\">The base has a paged directory: "),
            std::string::npos);
  EXPECT_NE(html.find(fmt::format("<p id=\"directory-changes\">Directory: {} new pages ({}) to "
                                  "upload, {} kept ({}) that the base already holds; the root, {}, "
                                  "is uploaded.</p>\n",
                                  added, report::human_bytes(added_bytes), kept,
                                  report::human_bytes(kept_bytes), report::human_bytes(root_size))),
            std::string::npos);

  // Against itself, nothing of the directory is new.
  run = packsplit({"report", "--base", tree.string(), "--output", page, tree.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(page_data(read_text(page))["delta"]["directory"],
            json({{"read", true},
                  {"uploaded", tally(0, 0)},
                  {"kept", tally(sizes.size() - 1, page_bytes)},
                  {"root", {{"size", root_size}, {"uploaded", false}}}}));

  const std::string lost = std::prev(sizes.end())->first;
  fs::remove(tree / lost);
  run = packsplit({"report", "--output", page, tree.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  html = read_text(page);
  const std::string problem = lost + ": missing";
  EXPECT_EQ(page_data(html)["tree"]["directory"]["problem"], problem);
  EXPECT_NE(html.find("<p id=\"directory\" class=\"minus\">This release has a paged directory, "
                      "but it is unreadable: " +
                      report::escape_html(problem) + "</p>\n"),
            std::string::npos);
}

// A release with more changes than the page lists: the additions and removals, last in bundle
// order here, are listed first, then the changes by new size, largest first, equal sizes in
// bundle order.
TEST(ReportChanges, AListCutShortKeepsAdditionsAndRemovalsThenTheLargestChanges) {
  testing::TempDir dir;
  constexpr std::uint32_t kChanged = 1010;
  const auto size_of = [](std::uint32_t id) -> std::size_t { return 1 + id % 7; };
  std::vector<ArchiveResource> before, after;
  for (std::uint32_t id = 1; id <= kChanged; ++id) {
    before.push_back({"a/x", id, std::string(size_of(id), 'o')});
    after.push_back({"a/x", id, std::string(size_of(id), 'n')});
  }
  before.push_back({"b/gone", 5, "removed"});
  after.push_back({"z/new", 1, "added one"});
  after.push_back({"z/new", 2, "added two"});
  bake_archive(before, dir / "old");
  bake_archive(after, dir / "new");
  const std::string page = (dir / "page.html").string();
  const auto run = packsplit({"report", "--base", (dir / "old/out").string(), "--output", page,
                              (dir / "new/out").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string html = read_text(page);
  const json delta = page_data(html)["delta"];

  const auto change = [](const char* mark, const char* label, std::uint32_t id) {
    return json({{"mark", mark}, {"namespace", label}, {"id", fmt::format("0x{:08X}", id)}});
  };
  json expected = {change("-", "b/gone", 5), change("+", "z/new", 1), change("+", "z/new", 2)};
  std::vector<std::uint32_t> ids(kChanged);
  std::iota(ids.begin(), ids.end(), 1);
  std::stable_sort(ids.begin(), ids.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return size_of(a) > size_of(b); });
  for (const std::uint32_t id : ids) {
    if (expected.size() == 1000) break;
    expected.push_back(change("~", "a/x", id));
  }
  json listed = json::array();
  for (const json& c : delta["changes"]) {
    listed.push_back({{"mark", c["mark"]}, {"namespace", c["namespace"]}, {"id", c["id"]}});
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(delta["unlisted_changes"], kChanged + 3 - 1000);
  EXPECT_NE(html.find("<summary>Changed resources (1,000 listed, 13 more not listed; added and "
                      "removed first, then changed by new size)</summary>"),
            std::string::npos);
}

// Markup in a namespace label and in the manifest's date is written as text: the page keeps its
// own two script elements, the JSON block still parses to the exact text, and nothing of the
// label appears unescaped.
TEST(ReportPage, TextFromATreeIsEscaped) {
  const std::string label = R"(<script>alert(1)</script>"'&)";
  const std::string date = R"(</script><script>alert(2)</script><!--)";
  testing::TempDir dir;
  bake_archive({{"eor/portal", 0x01000001, "a graphics object"}, {label, 0x06000001, "planted"}},
               dir.path());
  const fs::path manifest = dir / "out/manifest.json";
  json document = json::parse(read_text(manifest));
  document["generated_at"] = date;
  testing::write_file(manifest, document.dump(2));

  const std::string page = (dir / "page.html").string();
  const auto run = packsplit(
      {"report", "--base", (dir / "out").string(), "--output", page, (dir / "out").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string html = read_text(page);
  const auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = html.find(needle); at != std::string::npos;
         at = html.find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("<script"), 2u);
  EXPECT_EQ(count("</script>"), 2u);
  EXPECT_EQ(count("<!--"), 0u);
  EXPECT_EQ(count(label), 0u);
  EXPECT_EQ(count("alert(1)"),
            count("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;") +
                count("\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\\"'\\u0026"));
  const json data = page_data(html);
  EXPECT_EQ(data["tree"]["namespaces"][0]["namespace"], label);
  EXPECT_EQ(data["tree"]["generated_at"], date);
  EXPECT_EQ(data["base"]["generated_at"], date);
}

}  // namespace
}  // namespace wendlecrow::tools
