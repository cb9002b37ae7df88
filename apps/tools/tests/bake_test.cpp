// Whole bakes as a user runs them: the built executable on generated inputs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bundle_fixture.hpp"
#include "packsplit_run.hpp"
#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/testing/dat_writer.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "world.hpp"

namespace wendlecrow::tools {
namespace {

using test::bytes_of;
using test::tree;

using test::kEpoch;
using test::packsplit_at_epoch;

// The ASSERTs end only this helper, not its caller. After a failure in SetUp, GoogleTest skips the
// test body; when called from a test body, the test goes on.
void write_archive(const std::filesystem::path& path, const ResourceBundle& bundle) {
  auto writer = dat::WcaStreamWriter::create(path);
  ASSERT_TRUE(writer);
  for (const auto& [key, bytes] : bundle.files) {
    ASSERT_TRUE(writer->add(key.namespace_, key.file_id, 0, bytes));
  }
  ASSERT_TRUE(writer->finish());
}

// Hashes the boot pack the run has just written, so an expected manifest built with it shows that
// the two agree, not which bytes the pack should hold.
std::string boot_sha(const std::filesystem::path& out) {
  return manifest::sha256_hex(testing::read_file(out / "boot.wca"));
}

// Three resources with two distinct contents: the cell and portal ones share their bytes, so a
// test can tell a count of resources from a count of contents. SetUp leaves them in input_ as an
// archive for the tool.
class Bake : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = test::bundle_of({{"eor/portal", 0x0E000002, bytes_of("same")},
                               {"eor/cell", 0xA9B4FFFF, bytes_of("same")},
                               {"eor/local", 0x21000001, bytes_of("text")}});
    write_archive(input_, bundle_);
  }

  testing::TempDir dir_;
  std::filesystem::path input_ = dir_ / "in.wca";
  std::filesystem::path out_ = dir_ / "out";
  ResourceBundle bundle_;
};

// Version 1 names a shard by its full digest. Its summary counts the three resources although only
// two shard files exist, since the manifest has an entry for each resource and both "same" entries
// share one URL.
TEST_F(Bake, VersionOneWritesFlatShardsBootPackAndManifest) {
  auto run = packsplit_at_epoch(
      {"--input", input_.string(), "--output", out_.string(), "--manifest-version", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, fmt::format("packsplit: starting (manifest v1)...\n"
                                 "packsplit: done — manifest v1, 3 unique shards, 2 boot covers, "
                                 "manifest.json at \"{}/manifest.json\"\n",
                                 out_.string()));
  const std::string same = manifest::sha256_hex(bytes_of("same"));
  const std::string text = manifest::sha256_hex(bytes_of("text"));
  // The lists must match in full and in order, so a stray file fails the test as well as a missing
  // one.
  EXPECT_EQ(tree(out_),
            (std::vector<std::string>{"boot.wca", "manifest.json", "shards/",
                                      "shards/" + same + ".bin", "shards/" + text + ".bin"}));
  // fmt turns each doubled brace into a single one. The match is on exact text, so it also fixes
  // the key order, the indentation and the lack of a newline at the end; the constant generated_at
  // needs a run with a fixed time.
  const std::string expected = fmt::format(R"({{
  "version": 1,
  "generated_at": "2024-03-10T07:05:00Z",
  "source": {{
    "portal_dat_iteration": 0,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 0
  }},
  "boot_pack": {{
    "url": "boot.wca",
    "size": {},
    "sha256": "{}",
    "covers": [
      "eor/cell:0xA9B4FFFF",
      "eor/portal:0x0E000002"
    ]
  }},
  "shards": {{
    "eor/cell:0xA9B4FFFF": {{
      "sha256": "{}",
      "size": 4,
      "url": "shards/{}.bin"
    }},
    "eor/local:0x21000001": {{
      "sha256": "{}",
      "size": 4,
      "url": "shards/{}.bin"
    }},
    "eor/portal:0x0E000002": {{
      "sha256": "{}",
      "size": 4,
      "url": "shards/{}.bin"
    }}
  }}
}})",
                                           std::filesystem::file_size(out_ / "boot.wca"),
                                           boot_sha(out_), same, same, text, text, same, same);
  EXPECT_EQ(testing::read_text(out_ / "manifest.json"), expected);
}

// Version 2 counts contents, so the summary says two for the same three resources. Its
// manifest.json lists neither covers nor shards but namespaces and URL templates, and each
// namespace has a binary file under manifest/.
TEST_F(Bake, DefaultIsVersionTwo) {
  auto run = packsplit_at_epoch({"--input", input_.string(), "--output", out_.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, fmt::format("packsplit: starting (manifest v2)...\n"
                                 "packsplit: done — manifest v2, 2 unique shards, 2 boot covers, "
                                 "manifest.json at \"{}/manifest.json\"\n",
                                 out_.string()));
  // Version 2 shortens the digest to its first 32 hex digits, which are 16 bytes, and puts a shard
  // in a folder named after the first two.
  const std::string same = manifest::sha256_hex(bytes_of("same")).substr(0, 32);
  const std::string text = manifest::sha256_hex(bytes_of("text")).substr(0, 32);
  // Each resource has a link under its namespace, and the cell and portal links lead to the same
  // shard. The targets are relative, so the links still work when the whole directory moves.
  EXPECT_EQ(
      tree(out_),
      (std::vector<std::string>{
          "boot.wca", "manifest.json", "manifest/", "manifest/eor-cell.bin",
          "manifest/eor-local.bin", "manifest/eor-portal.bin", "shards/",
          "shards/" + same.substr(0, 2) + "/", "shards/" + same.substr(0, 2) + "/" + same + ".bin",
          "shards/" + text.substr(0, 2) + "/", "shards/" + text.substr(0, 2) + "/" + text + ".bin",
          "shards/eor-cell/",
          "shards/eor-cell/0xA9B4FFFF.bin -> ../" + same.substr(0, 2) + "/" + same + ".bin",
          "shards/eor-local/",
          "shards/eor-local/0x21000001.bin -> ../" + text.substr(0, 2) + "/" + text + ".bin",
          "shards/eor-portal/",
          "shards/eor-portal/0x0E000002.bin -> ../" + same.substr(0, 2) + "/" + same + ".bin"}));
  const std::string expected =
      fmt::format(R"({{
  "version": 2,
  "generated_at": "2024-03-10T07:05:00Z",
  "source": {{
    "portal_dat_iteration": 0,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 0
  }},
  "boot_pack": {{
    "url": "boot.wca",
    "size": {},
    "sha256": "{}"
  }},
  "catalog_version": 1,
  "namespaces": [
    "eor/cell",
    "eor/local",
    "eor/portal"
  ],
  "shard_url_template": "shards/{{sha256_prefix2}}/{{sha256}}.bin",
  "catalog_url_template": "manifest/{{namespace_slug}}.bin"
}})",
                  std::filesystem::file_size(out_ / "boot.wca"), boot_sha(out_));
  EXPECT_EQ(testing::read_text(out_ / "manifest.json"), expected);
}

TEST_F(Bake, EmptyArchiveStillWritesBootPackAndManifest) {
  // Replaces the archive from SetUp at the same path. With no resources there are no namespaces
  // either, so manifest/ and shards/ are made but stay empty.
  write_archive(input_, ResourceBundle{});
  auto run = packsplit_at_epoch({"--input", input_.string(), "--output", out_.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("manifest v2, 0 unique shards, 0 boot covers"), std::string::npos);
  EXPECT_EQ(tree(out_),
            (std::vector<std::string>{"boot.wca", "manifest.json", "manifest/", "shards/"}));
  EXPECT_NE(testing::read_text(out_ / "manifest.json").find("\"namespaces\": [],"),
            std::string::npos);
}

// For each version, a starts without an output directory and b with one that holds a foreign file.
// Both are baked twice, so the second round writes over the first, and the end states are then
// compared with each other.
TEST_F(Bake, RerunIntoTheSameDirectoryIsByteIdentical) {
  for (const char* version : {"1", "2"}) {
    testing::TempDir a, b;
    std::filesystem::create_directories(b / "out");
    testing::write_file(b / "out/unrelated.txt", std::string("keep me"));
    for (int round = 0; round < 2; ++round) {
      for (const auto* dir : {&a, &b}) {
        auto run = packsplit_at_epoch({"--input", input_.string(), "--output",
                                       (*dir / "out").string(), "--manifest-version", version});
        ASSERT_EQ(run.status, 0) << run.err;
      }
    }
    auto listing = tree(b / "out");
    listing.erase(std::find(listing.begin(), listing.end(), "unrelated.txt"));
    EXPECT_EQ(tree(a / "out"), listing);
    for (const auto& path : tree(a / "out")) {
      // Folders and links are skipped here; a link's target was already compared as part of its
      // line in the listing.
      if (path.back() == '/' || path.find(" -> ") != std::string::npos) continue;
      EXPECT_EQ(testing::read_file(a / "out" / path), testing::read_file(b / "out" / path)) << path;
    }
    EXPECT_EQ(testing::read_text(b / "out/unrelated.txt"), "keep me");
  }
}

TEST_F(Bake, FailuresLeaveWhatWasWrittenAndExitOne) {
  testing::write_file(dir_ / "file", std::string("x"));
  auto on_file =
      packsplit_at_epoch({"--input", input_.string(), "--output", (dir_ / "file").string()});
  EXPECT_EQ(on_file.status, 1);
  EXPECT_EQ(on_file.err, fmt::format("Error: Validation(\"create output dir \\\"{}\\\": File "
                                     "exists (os error 17)\")\n",
                                     (dir_ / "file").string()));

  // The test makes no c.dat, yet the error is about the missing option: the options are checked
  // before the cell file is opened. The starting line is printed before that check, and nothing is
  // written.
  auto no_input = packsplit_at_epoch({"--eor-cell", "c.dat", "--output", out_.string()});
  EXPECT_EQ(no_input.status, 1);
  EXPECT_EQ(no_input.out, "packsplit: starting (manifest v2)...\n");
  EXPECT_EQ(no_input.err, "Error: Validation(\"--eor-portal or --input required\")\n");
  EXPECT_TRUE(tree(out_).empty());

  // Here the options are accepted and the fault appears only on opening the file. The message
  // holds the path twice, hence the numbered {0}.
  auto missing = packsplit_at_epoch({"--eor-portal", (dir_ / "nope.dat").string(), "--output",
                                     out_.string(), "--manifest-version", "1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            fmt::format("Error: DatOpen(\"{0}\", \"Failed to open file at {0}: No such file or "
                        "directory (os error 2)\")\n",
                        (dir_ / "nope.dat").string()));
}

TEST_F(Bake, PathsWithQuotesAreEscapedInTheSummary) {
  // The folder's real name holds one quote and one backslash. The summary puts a backslash before
  // each, so we"ird\dir is printed as we\"ird\\dir.
  const auto out = dir_ / "we\"ird\\dir";
  auto run = packsplit_at_epoch({"--input", input_.string(), "--output", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(fmt::format("manifest.json at \"{}/we\\\"ird\\\\dir/manifest.json\"",
                                     dir_.path().string())),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace wendlecrow::tools

namespace wendlecrow::tools {
namespace {

// The client's containers as input: iterations from each container's header, every file listed.
TEST(BakeFromContainers, ListsEveryFileWithTheContainersIterations) {
  testing::TempDir dir;
  auto world = sample_world::generate_world(
      {.output = dir.path(), .seed = 5, .resources = 600, .bytes = 1u << 20});
  ASSERT_TRUE(world) << world.error();
  const auto out = dir / "out";
  auto run = packsplit_at_epoch({"--eor-portal", (dir / "client_portal.dat").string(), "--eor-cell",
                                 (dir / "client_cell_1.dat").string(), "--eor-local",
                                 (dir / "client_local_English.dat").string(), "--output",
                                 out.string(), "--manifest-version", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto manifest_json = nlohmann::json::parse(testing::read_text(out / "manifest.json"));
  EXPECT_EQ(manifest_json["source"], (nlohmann::json{{"cell_dat_iteration", 987},
                                                     {"local_dat_iteration", 1458},
                                                     {"portal_dat_iteration", 2077}}));
  // A version 1 manifest is keyed by resource, so its entries must add up to the files of all
  // three containers even where two have equal bytes.
  EXPECT_EQ(manifest_json["shards"].size(),
            world->portal.files + world->cell.files + world->local.files);
  EXPECT_NE(
      run.out.find(fmt::format("manifest v1, {} unique shards", manifest_json["shards"].size())),
      std::string::npos);
  const auto covers = manifest_json["boot_pack"]["covers"];
  EXPECT_NE(std::find(covers.begin(), covers.end(), "eor/cell:0xA9B4FFFE"), covers.end());
}

// Leaves out the cell and local containers, whose iterations must then appear as 0, while the
// portal's 31 comes from master_map_id in the header.
TEST(BakeFromContainers, PortalAloneGivesZeroCellAndLocalIterations) {
  testing::TempDir dir;
  auto writer = testing::DatWriter::create(dir / "portal.dat", 1024);
  ASSERT_TRUE(writer);
  writer->header().master_map_id = 31;
  writer->add_file(0x0E000002, test::bytes_of("fixed"));
  // Stored compressed in the container; the last check reads it back through its link and expects
  // the plain bytes.
  writer->add_file(0x01000001, test::bytes_of("packed"), {.compress = true});
  ASSERT_TRUE(writer->finish());
  const auto out = dir / "out";
  auto run =
      packsplit_at_epoch({"--eor-portal", (dir / "portal.dat").string(), "--output", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto manifest_json = nlohmann::json::parse(testing::read_text(out / "manifest.json"));
  EXPECT_EQ(manifest_json["source"]["portal_dat_iteration"], 31);
  EXPECT_EQ(manifest_json["source"]["cell_dat_iteration"], 0);
  EXPECT_EQ(manifest_json["source"]["local_dat_iteration"], 0);
  // In braces a lone string makes a JSON array of one element, which is what the manifest holds.
  EXPECT_EQ(manifest_json["namespaces"], nlohmann::json{"eor/portal"});
  EXPECT_EQ(testing::read_text(out / "shards/eor-portal/0x01000001.bin"), "packed");
}

}  // namespace
}  // namespace wendlecrow::tools

namespace wendlecrow::tools {
namespace {

// Every accepted spelling of the spawn landblock reaches the boot pack as 0xA9B4, and so does the
// default; another landblock selects other records.
TEST(BakeBootLandblock, EverySpellingSelectsTheSameNeighbourhood) {
  testing::TempDir dir;
  // The upper 16 bits of a cell id are its landblock, so one record belongs to 0xA9B4 and one to
  // 0x1234. With both in the archive, a wrong reading of the option shows up in the covers.
  write_archive(dir / "in.wca", test::bundle_of({{"eor/cell", 0xA9B4FFFF, bytes_of("records")},
                                                 {"eor/cell", 0x1234FFFF, bytes_of("elsewhere")}}));
  // No value means that the option is left out. Hex digits may be of either case, with a prefix, a
  // plus sign or leading zeros; of a larger number the low 16 bits count, so 0x0001A9B4 gives
  // 0xA9B4.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "eor/cell:0xA9B4FFFF"}, {"A9B4", "eor/cell:0xA9B4FFFF"},
      {"a9b4", "eor/cell:0xA9B4FFFF"},       {"0xa9b4", "eor/cell:0xA9B4FFFF"},
      {"0XA9B4", "eor/cell:0xA9B4FFFF"},     {"+A9B4", "eor/cell:0xA9B4FFFF"},
      {"0x+A9B4", "eor/cell:0xA9B4FFFF"},    {"000000000A9B4", "eor/cell:0xA9B4FFFF"},
      {"0x0001A9B4", "eor/cell:0xA9B4FFFF"}, {"0x1234", "eor/cell:0x1234FFFF"},
  };
  for (const auto& [value, cover] : cases) {
    const auto out = dir / "out";
    std::vector<std::string> args = {"--input",    (dir / "in.wca").string(), "--output",
                                     out.string(), "--manifest-version",      "1"};
    if (value) args.insert(args.end(), {"--boot-landblock", *value});
    auto run = packsplit_at_epoch(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto manifest_json = nlohmann::json::parse(testing::read_text(out / "manifest.json"));
    // Compares the whole array, so an extra record from the other landblock fails the case as
    // well.
    EXPECT_EQ(manifest_json["boot_pack"]["covers"], nlohmann::json{cover}) << value.value_or("");
  }
}

}  // namespace
}  // namespace wendlecrow::tools
