// The bake on several threads: the same tree, byte for byte and link for link, and the same
// first failure, whatever the number of jobs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "bundle_fixture.hpp"
#include "packsplit_run.hpp"
#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "world.hpp"

namespace wendlecrow::tools {
namespace {

using test::packsplit_at_epoch;

using test::bytes_of;

// "1" comes first because the tree test takes its first run as the reference, so the runs with 2
// and 8 jobs are compared with the single-job bake.
const std::vector<std::string> kJobCounts = {"1", "2", "8"};

// Every entry of a tree: file bytes, link texts, directories.
std::map<std::string, std::string> contents_of(const std::filesystem::path& root) {
  // Keys are paths relative to `root`, so trees baked into different directories compare equal,
  // and the map's ordering hides the unspecified order of directory iteration.
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().lexically_relative(root).string();
    // Links must be tested first: `is_directory` and reading the file both follow a link, which
    // would record the target and lose the link's own text.
    if (entry.is_symlink()) {
      contents[path] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      contents[path] = "dir";
    } else {
      contents[path] = testing::read_text(entry.path());
    }
  }
  return contents;
}

// An archive with several namespaces, duplicates, empty resources and a boot area.
void write_mixed_archive(const std::filesystem::path& path) {
  auto writer = dat::WcaStreamWriter::create(path);
  ASSERT_TRUE(writer);
  const char* namespaces[] = {"eor/cell", "eor/local", "eor/portal", "mods/extra"};
  for (std::uint32_t id = 0; id < 3000; ++id) {
    // Ids divisible by 5 are empty, and texts repeat after 1700 ids: id 1708 gives "resource 8"
    // again, the same bytes as id 8.
    const std::string text = id % 5 == 0 ? "" : fmt::format("resource {}", id % 1700);
    ASSERT_TRUE(writer->add(namespaces[id % 4], 0x01000000 + id, 0, bytes_of(text)));
  }
  ASSERT_TRUE(writer->add("eor/portal", 0x0E000002, 0, bytes_of("boot")));
  ASSERT_TRUE(writer->add("eor/cell", 0xA9B4FFFF, 0, bytes_of("landblock")));
  ASSERT_TRUE(writer->finish());
}

class Jobs : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so the two tests can both write mixed.wca
  // without meeting.
  testing::TempDir dir_;
};

TEST_F(Jobs, EveryJobCountBakesTheSameTree) {
  ASSERT_TRUE(sample_world::generate_world(
      {.output = dir_.path(), .seed = 9, .resources = 1500, .bytes = 2u << 20}));
  write_mixed_archive(dir_ / "mixed.wca");
  const std::vector<std::vector<std::string>> inputs = {
      {"--input", (dir_ / "mixed.wca").string()},
      {"--eor-portal", (dir_ / "client_portal.dat").string(), "--eor-cell",
       (dir_ / "client_cell_1.dat").string(), "--eor-local",
       (dir_ / "client_local_English.dat").string()},
  };
  // Packs and the directory's area walks are planned and written on the job threads too.
  const std::vector<std::vector<std::string>> forms = {{"--manifest-version", "1"},
                                                       {"--manifest-version", "2"},
                                                       {"--packs"},
                                                       {"--directory"},
                                                       {"--packs", "--directory"}};
  for (const auto& input : inputs) {
    for (std::size_t form = 0; form < forms.size(); ++form) {
      std::map<std::string, std::string> first;
      std::string first_out;
      for (const auto& jobs : kJobCounts) {
        const auto out = dir_ / fmt::format("out-{}-{}", form, jobs);
        std::vector<std::string> args = input;
        args.insert(args.end(), forms[form].begin(), forms[form].end());
        args.insert(args.end(), {"--output", out.string(), "--jobs", jobs});
        auto run = packsplit_at_epoch(args);
        ASSERT_EQ(run.status, 0) << run.err;
        auto contents = contents_of(out);
        // Only the text from " — " up to " at " is compared between runs. Output without the dash
        // makes `substr` throw, which fails the test.
        const std::string summary = run.out.substr(run.out.find(" — "));
        if (first.empty()) {
          first = std::move(contents);
          first_out = summary.substr(0, summary.find(" at "));
          continue;
        }
        EXPECT_EQ(contents, first) << input[0] << " " << forms[form].back() << " --jobs " << jobs;
        EXPECT_EQ(summary.substr(0, summary.find(" at ")), first_out);
      }
      // The directory names carry the form and the job count but not the input, so the second
      // input would otherwise bake over the trees of the first.
      for (const auto& jobs : kJobCounts) {
        std::filesystem::remove_all(dir_ / fmt::format("out-{}-{}", form, jobs));
      }
    }
  }
}

// Things in the way of two outputs, one early and one late in bundle order: every job count
// reports the early one, as the sequential bake meets it first.
TEST_F(Jobs, AWriteFailureMidBundleReportsTheSameErrorForAnyJobCount) {
  write_mixed_archive(dir_ / "mixed.wca");
  // Ids 8 and 303 carry these texts. Neither is divisible by 5, so both have contents, and 8 % 4 =
  // 0 and 303 % 4 = 3 choose their namespaces.
  const std::string early = "resource 8", late = "resource 303";  // eor/cell, mods/extra
  // A shard's file name is the first 32 hex digits of its SHA-256, and its folder is the first two
  // of those.
  const auto short_digest = [](const std::string& text) {
    return manifest::sha256_hex(bytes_of(text)).substr(0, 32);
  };
  struct Case {
    std::string name;
    std::vector<std::filesystem::path> obstacles;  // directories made where outputs go
    std::string error;
  };
  const auto out = dir_ / "out";
  const std::string h_early = short_digest(early), h_late = short_digest(late);
  // Each case blocks a late and an early output but expects only the early path in the error. For
  // the links, 0x01000BB7 is id 2999, the last one of the loop (2999 % 4 = 3, mods/extra), and
  // 0x01000008 is id 8, whose link leads to the shard of "resource 8".
  const std::vector<Case> cases = {
      {"shards",
       {out / "shards" / h_late.substr(0, 2) / (h_late + ".bin"),
        out / "shards" / h_early.substr(0, 2) / (h_early + ".bin")},
       fmt::format("Error: Validation(\"write \\\"{}\\\": Is a directory (os error 21)\")\n",
                   (out / "shards" / h_early.substr(0, 2) / (h_early + ".bin")).string())},
      {"links",
       {out / "shards/mods-extra/0x01000BB7.bin", out / "shards/eor-cell/0x01000008.bin"},
       fmt::format("Error: Validation(\"symlink \\\"{}\\\" -> ../{}/{}.bin: File exists (os error "
                   "17)\")\n",
                   (out / "shards/eor-cell/0x01000008.bin").string(),
                   short_digest("resource 8").substr(0, 2), short_digest("resource 8"))},
  };
  for (const auto& c : cases) {
    for (const auto& jobs : kJobCounts) {
      // Clearing comes before the obstacles are made, since it would delete them too, and it keeps
      // the previous run's files from affecting this one.
      std::filesystem::remove_all(out);
      // The child "x" makes the obstacle a directory that is not empty, which a plain remove
      // cannot clear out of the way.
      for (const auto& obstacle : c.obstacles) std::filesystem::create_directories(obstacle / "x");
      auto run = packsplit_at_epoch(
          {"--input", (dir_ / "mixed.wca").string(), "--output", out.string(), "--jobs", jobs});
      EXPECT_EQ(run.status, 1) << c.name << " --jobs " << jobs;
      EXPECT_EQ(run.err, c.error) << c.name << " --jobs " << jobs;
      // The output directory was emptied before the run, so a manifest found here could only come
      // from the failed bake.
      EXPECT_FALSE(std::filesystem::exists(out / "manifest.json"));
    }
  }
}

}  // namespace
}  // namespace wendlecrow::tools
