// `packsplit ls`, `cat` and `diff` on two bakes of small archives that differ in a known set of
// resources, and the command lines of all four tree commands.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "baked_tree_fixture.hpp"
#include "bundle_fixture.hpp"
#include "packed_tree.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/testing/static_host.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace wendlecrow::tools {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::lines_of;
using test::packsplit;

// One resource of a test tree. The pair of label and id is its key, and the text is its whole
// content, so the tests can work out sizes, digests and shard paths from these fields instead of
// storing them.
struct Resource {
  std::string label;
  std::uint32_t id;
  std::string text;
};

// Old and new differ in: a/x 2 changed, a/x 3 removed, a/x 4 added, c 7 added (with the
// content of a/x 1, so its shard exists already).
const std::vector<Resource> kOldTree = {
    {"a/x", 1, "one"}, {"a/x", 2, "two"}, {"a/x", 3, "three"}, {"b", 5, "five"}};
// The entries stand in order of label, then id, because the ls test builds its expected output by
// walking this list. Reordering them, or changing a text, also changes what the diff tests must
// expect.
const std::vector<Resource> kNewTree = {
    {"a/x", 1, "one"}, {"a/x", 2, "TWO"}, {"a/x", 4, "four"}, {"b", 5, "five"}, {"c", 7, "one"}};

// The first 32 of the 64 hex digits of the SHA-256. Version-2 trees show this short form in ls and
// use it in shard paths, while version-1 trees show the full digest.
std::string short_digest(const std::string& text) {
  return manifest::sha256_hex(bytes_of(text)).substr(0, 32);
}
// The path depends on the content alone, so two resources with equal text share a shard. A digest
// starting with "ab" gives "shards/ab/ab....bin": the first two digits name the folder and are
// repeated in the file name.
std::string shard_of(const std::string& text) {
  const std::string h = short_digest(text);
  return "shards/" + h.substr(0, 2) + "/" + h + ".bin";
}

// Packs the resources into dir/input.wca and bakes that into dir/out; callers create `dir` first.
// A failed ASSERT_EQ returns from this helper but not from its caller, so a test would carry on
// and report further failures after the first one.
void bake(const std::vector<Resource>& resources, const fs::path& dir, int version = 2,
          const std::vector<std::string>& extra = {}) {
  testing::WcaBuilder builder;
  for (const auto& r : resources) builder.add(r.label, r.id, bytes_of(r.text));
  builder.write(dir / "input.wca");
  std::vector<std::string> args = {
      "--input",  (dir / "input.wca").string(), "--manifest-version", std::to_string(version),
      "--output", (dir / "out").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto run = packsplit(args);
  ASSERT_EQ(run.status, 0) << run.err;
}

// The trees are baked once for the suite and shared by its tests, so a test must not change them.
// Tests that damage or extend a tree work on a copy or on a bake of their own. "new1" holds the
// same resources as "new" under a version-1 manifest.
class TreeCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    fs::create_directories(*dir_ / "old");
    fs::create_directories(*dir_ / "new");
    fs::create_directories(*dir_ / "new1");
    bake(kOldTree, *dir_ / "old");
    bake(kNewTree, *dir_ / "new");
    bake(kNewTree, *dir_ / "new1", 1);
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string old_out() { return (*dir_ / "old/out").string(); }
  static std::string new_out() { return (*dir_ / "new/out").string(); }

  // A pointer, so that the directory is created in SetUpTestSuite and destroyed in
  // TearDownTestSuite and not during static initialisation. The helpers above dereference it and
  // are valid only between those two calls.
  static testing::TempDir* dir_;
};
testing::TempDir* TreeCommands::dir_ = nullptr;

TEST_F(TreeCommands, LsListsExactlyTheBundleInOrder) {
  std::string expected;
  for (const auto& r : kNewTree) {
    // For a/x 2 this gives "a/x", "0x00000002", "3" and the 32-digit digest of "TWO", separated by
    // tabs.
    expected +=
        fmt::format("{}\t0x{:08X}\t{}\t{}\n", r.label, r.id, r.text.size(), short_digest(r.text));
  }
  auto run = packsplit({"ls", new_out()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);

  run = packsplit({"ls", new_out(), "a/x"});
  // The a/x rows come first, so they are everything before the row of namespace b. A digest ending
  // in "b" cannot match earlier, since a newline follows it and not a tab.
  EXPECT_EQ(run.out, expected.substr(0, expected.find("b\t")));

  run = packsplit({"ls", (*dir_ / "new1/out").string(), "c"});
  // A version-1 tree prints all 64 digits of the digest.
  EXPECT_EQ(run.out, "c\t0x00000007\t3\t" + manifest::sha256_hex(bytes_of("one")) + "\n");

  run = packsplit({"ls", new_out(), "nope"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
}

TEST_F(TreeCommands, CatWritesEachResourceOfBothVersions) {
  for (const char* tree : {"new/out", "new1/out"}) {
    for (const auto& r : kNewTree) {
      // Ids are read as hex with or without the prefix, so id 4 is tried as "0x00000004" and as
      // "4".
      for (const std::string& id : {fmt::format("0x{:08X}", r.id), fmt::format("{:x}", r.id)}) {
        auto run = packsplit({"cat", (*dir_ / tree).string(), r.label, id});
        EXPECT_EQ(run.status, 0) << tree << " " << r.label << " " << id << run.err;
        // An exact comparison: cat must add no newline after the content.
        EXPECT_EQ(run.out, r.text);
      }
    }
  }
}

TEST_F(TreeCommands, CatRefusesDamagedAndUnknownResources) {
  testing::TempDir scratch;
  test::copy_tree(new_out(), scratch / "t");
  // The damaged text has the same length as "four", so a check of the size alone would pass; the
  // digest has to reveal it.
  testing::write_file(scratch / "t" / shard_of("four"), std::string("fouR"));
  auto run = packsplit({"cat", (scratch / "t").string(), "a/x", "4"});
  EXPECT_EQ(run.status, 1);
  // Damaged content must not reach stdout, not even in part.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(shard_of("four") + ": content does not match"), std::string::npos)
      << run.err;

  // Id 3 exists in the old tree but not in this one. The message shows the id padded to eight
  // digits, however it was typed.
  run = packsplit({"cat", new_out(), "a/x", "3"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: no resource a/x:0x00000003 in " + new_out() + "\n");

  // A prefix without digits is a malformed operand and gives status 2, while a well-formed id that
  // is not found gives 1.
  run = packsplit({"cat", new_out(), "a/x", "0x"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(R"(invalid hex u32 "0x": cannot parse integer from empty string)"),
            std::string::npos)
      << run.err;
}

// A NAMESPACE operand is a label or a slug ("a-x" for "a/x"), in trees of both versions.
TEST_F(TreeCommands, LsAndCatTakeASlugForItsLabel) {
  for (const char* tree : {"new/out", "new1/out"}) {
    const std::string out = (*dir_ / tree).string();
    const auto by_label = packsplit({"ls", out, "a/x"});
    const auto by_slug = packsplit({"ls", out, "a-x"});
    EXPECT_EQ(by_slug.status, 0) << tree << by_slug.err;
    EXPECT_EQ(by_slug.out, by_label.out) << tree;
    // Without this check, two equally empty listings would pass the comparison above.
    EXPECT_NE(by_slug.out, "");

    auto run = packsplit({"cat", out, "a-x", "0x1"});
    EXPECT_EQ(run.status, 0) << tree << run.err;
    EXPECT_EQ(run.out, "one");
    // The message names the label a/x although the slug was typed, so the slug is resolved before
    // the id is looked up. A name that matches neither a label nor a slug is quoted as typed, as
    // the last case shows.
    run = packsplit({"cat", out, "a-x", "3"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: no resource a/x:0x00000003 in " + out + "\n");
    run = packsplit({"ls", out, "a-y"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: no namespace \"a-y\" in " + out + "\n");
  }
}

// A label is taken as it is before any slug; a slug shared by several labels names none. The
// baker refuses labels that share a slug, so the tree is a version-1 manifest written by hand.
TEST(TreeCommandLines, ALabelWinsOverASlugAndASharedSlugIsRefused) {
  testing::TempDir out;
  fs::create_directories(out / "shards");
  nlohmann::ordered_json shards;
  // "p-q" is both a label and the slug of "p/q". "x-y/z" and "x/y-z" have the same slug, "x-y-z",
  // and neither label equals it.
  for (const Resource& r : std::vector<Resource>{{"p-q", 1, "label"},
                                                 {"p/q", 2, "slug"},
                                                 {"x-y/z", 3, "first"},
                                                 {"x/y-z", 4, "second"}}) {
    const std::string digest = manifest::sha256_hex(bytes_of(r.text));
    // Here the shard lies directly in shards/ under its full digest, and the manifest entry
    // carries this path as its url.
    const std::string url = "shards/" + digest + ".bin";
    testing::write_file(out / url, r.text);
    shards[fmt::format("{}:0x{:08X}", r.label, r.id)] = {
        {"sha256", digest}, {"size", r.text.size()}, {"url", url}};
  }
  // The boot pack is described but no boot.wca is written; ls and cat have to work without it. The
  // explicit json::array() makes "covers" an empty list, where empty braces would give null.
  const nlohmann::ordered_json document = {
      {"version", 1},
      {"generated_at", "2026-01-01T00:00:00Z"},
      {"source",
       {{"portal_dat_iteration", 0}, {"cell_dat_iteration", 0}, {"local_dat_iteration", 0}}},
      {"boot_pack",
       {{"url", "boot.wca"},
        {"size", 0},
        {"sha256", std::string(64, '0')},
        {"covers", nlohmann::json::array()}}},
      {"shards", shards}};
  testing::write_file(out / "manifest.json", document.dump(2));
  const std::string dir = out.path().string();

  // One row with id 1 shows that the label itself was taken; the resource of "p/q" has id 2.
  auto run = packsplit({"ls", dir, "p-q"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "p-q\t0x00000001\t5\t" + manifest::sha256_hex(bytes_of("label")) + "\n");
  run = packsplit({"cat", dir, "x/y-z", "4"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "second");
  for (const char* command : {"ls", "cat"}) {
    std::vector<std::string> args = {command, dir, "x-y-z"};
    // cat also needs an id. Only "x-y/z" has id 3, yet the command is refused: the id is not used
    // to choose between the labels.
    if (args[0] == "cat") args.push_back("3");
    run = packsplit(args);
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: \"x-y-z\" is the slug of several namespaces in " + dir +
                           ": \"x-y/z\", \"x/y-z\"\n");
  }
}

// As with the usual diff tool, status 0 means equal, 1 means different and 2 means trouble. The
// rows follow label and id and are not grouped by sign, so the removed a/x 3 stands between the
// changed 2 and the added 4.
TEST_F(TreeCommands, DiffListsExactlyTheChangedResources) {
  auto run = packsplit({"diff", old_out(), new_out()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out,
            "~\ta/x\t0x00000002\n-\ta/x\t0x00000003\n+\ta/x\t0x00000004\n+\tc\t0x00000007\n");

  run = packsplit({"diff", "--json", old_out(), new_out()});
  EXPECT_EQ(run.status, 1);
  const auto document = nlohmann::json::parse(run.out);
  // Comparing parsed JSON ignores the order of keys within an object, but the order of the array
  // entries still counts.
  EXPECT_EQ(document["added"], nlohmann::json::parse(R"([{"namespace": "a/x", "id": "0x00000004"},
                                                          {"namespace": "c", "id": "0x00000007"}])"));
  EXPECT_EQ(document["removed"],
            nlohmann::json::parse(R"([{"namespace": "a/x", "id": "0x00000003"}])"));
  EXPECT_EQ(document["changed"],
            nlohmann::json::parse(R"([{"namespace": "a/x", "id": "0x00000002"}])"));

  // The tree is compared with itself and with its version-1 bake. The second case requires that
  // differing digest lengths and shard paths do not count as changed resources.
  for (const auto& other : {new_out(), (*dir_ / "new1/out").string()}) {
    run = packsplit({"diff", new_out(), other});
    EXPECT_EQ(run.status, 0) << other;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(TreeCommands, DiffFilesListsWhatToUploadAndWhatToPurge) {
  // A resource has a shard named by digest and a file named by slug and id. The changed a/x 2
  // keeps its second path, which is therefore uploaded again and not purged. The added c 7 has the
  // content of a/x 1, so it needs just the path under its id.
  std::vector<std::string> upload = {shard_of("TWO"), shard_of("four"), "shards/a-x/0x00000002.bin",
                                     "shards/a-x/0x00000004.bin", "shards/c/0x00000007.bin"};
  std::vector<std::string> purge = {shard_of("two"), shard_of("three"),
                                    "shards/a-x/0x00000003.bin"};
  // The order of the digests is not apparent from the texts, so the lists are sorted here. The
  // output has the sorted uploads first, then the sorted purges.
  std::sort(upload.begin(), upload.end());
  std::sort(purge.begin(), purge.end());
  std::string expected;
  for (const auto& path : upload) expected += "+\t" + path + "\n";
  for (const auto& path : purge) expected += "-\t" + path + "\n";

  auto run = packsplit({"diff", "--files", old_out(), new_out()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, expected);

  run = packsplit({"diff", "--files", "--json", old_out(), new_out()});
  const auto document = nlohmann::json::parse(run.out);
  EXPECT_EQ(document["upload"], nlohmann::json(upload));
  EXPECT_EQ(document["purge"], nlohmann::json(purge));
}

// The index's path, then each pack's.
std::vector<std::string> pack_files(const fs::path& root, const manifest::PackIndex& index) {
  auto source = manifest::open_directory_source(root.string());
  std::vector<std::string> paths = {manifest::load_tree(*source).packs.value().url};
  for (const auto& pack : index.packs) paths.push_back(manifest::pack_path(pack.sha256));
  return paths;
}

TEST_F(TreeCommands, DiffFilesListsPacksAndIndexesWhileLsAndCatIgnoreThem) {
  testing::TempDir scratch;
  test::copy_tree(old_out(), scratch / "old");
  test::copy_tree(new_out(), scratch / "new");
  // add_packs runs as an argument, so it has finished before pack_files loads the tree and looks
  // up the index.
  const auto old_packs = pack_files(scratch / "old", test::add_packs(scratch / "old", 1));
  const auto new_packs = pack_files(scratch / "new", test::add_packs(scratch / "new", 2));

  // Against the same tree without packs, --files lists exactly the index and the packs.
  std::string expected;
  // The set puts the paths into the sorted order of the output.
  for (const auto& path : std::set<std::string>(new_packs.begin(), new_packs.end())) {
    expected += "+\t" + path + "\n";
  }
  auto run = packsplit({"diff", "--files", new_out(), (scratch / "new").string()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, expected);
  run = packsplit({"diff", "--files", (scratch / "old").string(), (scratch / "new").string()});
  for (const auto& path : new_packs)
    EXPECT_NE(run.out.find("+\t" + path + "\n"), std::string::npos);
  for (const auto& path : old_packs)
    EXPECT_NE(run.out.find("-\t" + path + "\n"), std::string::npos);
  // The searches above show that the pack files are listed, and this count shows that nothing else
  // was added: the lines of the plain trees plus the pack files of both sides make up the total.
  EXPECT_EQ(lines_of(packsplit({"diff", "--files", old_out(), new_out()}).out).size() +
                old_packs.size() + new_packs.size(),
            lines_of(run.out).size());

  // Packs change no resource: ls, cat and diff read the tree as without them.
  EXPECT_EQ(packsplit({"diff", new_out(), (scratch / "new").string()}).status, 0);
  EXPECT_EQ(packsplit({"ls", (scratch / "new").string()}).out, packsplit({"ls", new_out()}).out);
  EXPECT_EQ(packsplit({"cat", (scratch / "new").string(), "a/x", "4"}).out, "four");

  // An index that cannot be read is trouble for --files only.
  fs::remove(scratch / "new" / new_packs.front());
  // new_packs.front() is the index file just removed from the scratch copy. Status 2 keeps this
  // failure apart from a mere difference.
  run = packsplit({"diff", "--files", new_out(), (scratch / "new").string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(new_packs.front() + ": missing"), std::string::npos) << run.err;
  EXPECT_EQ(packsplit({"diff", new_out(), (scratch / "new").string()}).status, 0);
}

// The directory's files of the tree at `root`: its root and every page.
std::set<std::string> directory_files_of(const fs::path& root) {
  // The tree must have been baked with a directory, since value() throws otherwise. Returning a
  // set gives the sorted order of the diff output and a quick contains() for comparing releases.
  auto source = manifest::open_directory_source(root.string());
  const auto paths =
      manifest::directory_file_paths(*source, manifest::load_tree(*source).directory.value());
  EXPECT_TRUE(paths) << paths.error();
  return {paths->begin(), paths->end()};
}

// The lines of `diff --files` output whose path lies in directory/.
std::string directory_lines(const std::string& out) {
  std::string lines;
  for (const std::string& line : lines_of(out)) {
    // substr(2) skips the sign and the tab, so "+\tdirectory/x" is tested as "directory/x".
    if (line.substr(2).starts_with("directory/")) lines += line + "\n";
  }
  return lines;
}

TEST_F(TreeCommands, DiffFilesListsTheDirectoryFilesAReleaseChanges) {
  testing::TempDir scratch;
  for (const char* name : {"old", "new", "again"}) fs::create_directories(scratch / name);
  bake(kOldTree, scratch / "old", 2, {"--directory"});
  bake(kNewTree, scratch / "new", 2, {"--directory"});
  // A second bake of the same resources, to show that baking them again gives the same files.
  bake(kNewTree, scratch / "again", 2, {"--directory"});
  const fs::path old_tree = scratch / "old/out", new_tree = scratch / "new/out";

  // An unchanged re-bake lists no file at all.
  auto run = packsplit({"diff", "--files", new_tree.string(), (scratch / "again/out").string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");

  // Against the same tree without a directory: exactly its files, to upload.
  const std::set<std::string> old_files = directory_files_of(old_tree),
                              new_files = directory_files_of(new_tree);
  std::string expected;
  for (const std::string& path : new_files) expected += "+\t" + path + "\n";
  // Both trees hold the same resources, so their shard lines cancel out and the directory's files
  // remain.
  run = packsplit({"diff", "--files", new_out(), new_tree.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, expected);

  // Between releases: the files the new one has and the old one lacks, and the reverse; pages of
  // what did not change (namespace b) are in both and not listed.
  expected.clear();
  for (const std::string& path : new_files) {
    if (!old_files.contains(path)) expected += "+\t" + path + "\n";
  }
  for (const std::string& path : old_files) {
    if (!new_files.contains(path)) expected += "-\t" + path + "\n";
  }
  run = packsplit({"diff", "--files", old_tree.string(), new_tree.string()});
  EXPECT_EQ(directory_lines(run.out), expected);
  // If the releases shared no directory file, both sides would be equal. The strict comparison
  // proves that at least one is shared and left out.
  EXPECT_LT(lines_of(expected).size(), old_files.size() + new_files.size());
  // Apart from the directory lines, the output has as many lines as for the same releases baked
  // without a directory.
  EXPECT_EQ(lines_of(run.out).size(),
            lines_of(packsplit({"diff", "--files", old_out(), new_out()}).out).size() +
                lines_of(expected).size());

  // A directory that cannot be read is trouble for --files only.
  const std::string page = *std::find_if(new_files.begin(), new_files.end(),
                                         [](auto& path) { return path.ends_with(".page"); });
  // This comes last because it breaks the tree that the checks above read. The empty output below
  // means that no partial list is printed before the error.
  fs::remove(new_tree / page);
  run = packsplit({"diff", "--files", old_tree.string(), new_tree.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, fmt::format("Error: {}: {}: missing\n", new_tree.string(), page));
  EXPECT_EQ(packsplit({"diff", old_tree.string(), new_tree.string()}).out,
            packsplit({"diff", old_out(), new_out()}).out);
}

TEST_F(TreeCommands, DiffOfAMissingSourceIsTrouble) {
  // A source that does not exist gives 2 and not 1, so a script cannot take it for a tree that
  // differs.
  auto run = packsplit({"diff", old_out(), (*dir_ / "nowhere").string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
}

TEST_F(TreeCommands, LsCatAndDiffWorkOverHttp) {
  // Without nginx the test is skipped on a developer's machine but fails in CI, where a skip could
  // hide that HTTP is no longer tested.
  if (!testing::StaticHost::available()) {
    if (std::getenv("CI") != nullptr) FAIL() << "nginx is not installed (scripts/setup.sh)";
    GTEST_SKIP() << "nginx is not installed";
  }
  testing::StaticHost old_host(old_out()), new_host(new_out());
  // One URL has no trailing slash and the other has one; both forms must work as a source.
  const std::string old_url = fmt::format("http://127.0.0.1:{}", old_host.port());
  const std::string new_url = fmt::format("http://127.0.0.1:{}/", new_host.port());
  EXPECT_EQ(packsplit({"ls", new_url}).out, packsplit({"ls", new_out()}).out);
  auto run = packsplit({"cat", new_url, "c", "0x7"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "one");
  EXPECT_EQ(packsplit({"diff", "--files", old_url, new_url}).out,
            packsplit({"diff", "--files", old_out(), new_out()}).out);
}

TEST(TreeCommandLines, HelpAndUsageErrors) {
  for (const char* command : {"verify", "ls", "cat", "diff"}) {
    auto run = packsplit({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_NE(run.out.find(std::string("wendlecrow-tools ") + command), std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "");
  }
  // These cover a missing operand, a job count of zero, an empty option value, a surplus operand
  // and an unknown option.
  const std::vector<std::vector<std::string>> usage_errors = {
      {"verify"},
      {"verify", "--jobs", "0", "x"},
      {"verify", "--jobs=", "x"},
      {"verify", "a", "b"},
      {"ls"},
      {"cat", "x", "ns"},
      {"diff", "x"},
      {"diff", "--no-such", "x", "y"},
  };
  for (const auto& args : usage_errors) {
    auto run = packsplit(args);
    EXPECT_EQ(run.status, 2) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(run.out, "");
    // Usage errors begin with a lower-case "error: ", unlike the "Error: " of commands that fail
    // while running. The usage text must be that of the subcommand in args[0].
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
    EXPECT_NE(run.err.find("\n\nUsage: wendlecrow-tools " + args[0]), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n\nFor more information, try '--help'.\n")) << run.err;
  }
  // Without a subcommand the program is the baker, and its help must still point to verify.
  auto bake_help = packsplit({"--help"});
  EXPECT_NE(bake_help.out.find("packsplit verify SOURCE"), std::string::npos);
}

}  // namespace
}  // namespace wendlecrow::tools
