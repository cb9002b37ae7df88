// `packsplit verify` on trees where a file a reader opens is a named pipe (FIFO): each is refused
// as a problem naming its path, signed or not, and the command ends instead of waiting for a
// writer that never comes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "baked_tree_fixture.hpp"
#include "wendlecrow/common/base64.hpp"

namespace wendlecrow::tools {
namespace {

namespace fs = std::filesystem;
using test::lines_of;

// A verify that still runs after this long is waiting on a FIFO: it is killed (status 137) and
// the test fails instead of hanging. A clean verify of these trees takes well under a second.
constexpr int kHangGuardSeconds = 30;

testing::ProcessResult guarded_verify(std::vector<std::string> args) {
  args.insert(args.begin(), {testing::packsplit_exe(), "verify"});
  return testing::run_process(args, {}, kHangGuardSeconds);
}

// The digest-named copy the signed record keeps of `path`.
std::string snapshot_of(const fs::path& root, const std::string& path) {
  const auto envelope = nlohmann::json::parse(testing::read_text(root / "release.json"));
  const auto payload =
      nlohmann::json::parse(*common::base64_decode(envelope["payload"].get<std::string>()));
  for (const auto& file : payload["files"]) {
    if (file["path"] == path) return "snapshots/" + file["sha256"].get<std::string>();
  }
  ADD_FAILURE() << "the record does not name " << path;
  return "";
}

// A shard of the tree: the first file under shards/ in a prefix directory.
std::string some_shard(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root / "shards")) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      return fs::relative(entry.path(), root).generic_string();
    }
  }
  ADD_FAILURE() << "no shard";
  return "";
}

class FifoVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    test::generate_small_world(dir_->path());
    const fs::path& world = dir_->path();
    ASSERT_EQ(test::packsplit({"keygen", (*dir_ / "release.key").string()}).status, 0);
    auto baked = test::packsplit({"--eor-portal", (world / "client_portal.dat").string(),
                                  "--eor-cell", (world / "client_cell_1.dat").string(),
                                  "--eor-local", (world / "client_local_English.dat").string(),
                                  "--sign-key", (*dir_ / "release.key").string(), "--output",
                                  (*dir_ / "signed").string()});
    ASSERT_EQ(baked.status, 0) << baked.err;
  }
  static void TearDownTestSuite() { delete dir_; }

  static testing::TempDir* dir_;
  testing::TempDir scratch_;
};
testing::TempDir* FifoVerify::dir_ = nullptr;

TEST_F(FifoVerify, AFifoInTheTreeIsAProblemNotAHang) {
  struct Case {
    const char* name;
    bool with_key;
    std::function<std::string(const fs::path&)> path;  // of the file the FIFO replaces
  };
  const auto fixed = [](const char* path) { return [path](const fs::path&) { return path; }; };
  const Case cases[] = {
      {"release record", true, fixed("release.json")},
      {"manifest, signed", true, fixed("manifest.json")},
      {"snapshot copy", true,
       [](const fs::path& root) { return snapshot_of(root, "manifest.json"); }},
      {"catalog, signed", true, fixed("manifest/eor-local.bin")},
      {"manifest", false, fixed("manifest.json")},
      {"catalog", false, fixed("manifest/eor-local.bin")},
      {"boot pack", false, fixed("boot.wca")},
      {"shard", false, some_shard},
  };
  for (const Case& c : cases) {
    const fs::path root = scratch_ / fmt::format("case-{}", &c - cases);
    test::copy_tree(*dir_ / "signed", root);
    const std::string path = c.path(root);
    ASSERT_TRUE(fs::remove(root / path)) << c.name;
    ASSERT_EQ(::mkfifo((root / path).c_str(), 0644), 0) << c.name;

    std::vector<std::string> args = {root.string()};
    if (c.with_key) args.insert(args.begin(), {"--key", (*dir_ / "release.key.pub").string()});
    const auto run = guarded_verify(args);
    EXPECT_EQ(run.status, 1) << c.name << " (137: killed while waiting on the FIFO)";
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 2u) << c.name << "\n" << run.out;
    EXPECT_EQ(lines.front(), path + ": a named pipe (FIFO), not a regular file") << c.name;
    EXPECT_TRUE(lines.back().ends_with(" problem found") ||
                lines.back().ends_with(" problems found"))
        << c.name << ": " << lines.back();
    EXPECT_EQ(run.err, "") << c.name;
  }
}

// Where the FIFO stops the reading at once, the whole output is the one line and the summary.
TEST_F(FifoVerify, AFifoAtTheRootFileIsTheOnlyProblem) {
  for (const bool with_key : {false, true}) {
    const fs::path root = scratch_ / (with_key ? "signed" : "unsigned");
    test::copy_tree(*dir_ / "signed", root);
    const std::string first = with_key ? "release.json" : "manifest.json";
    ASSERT_TRUE(fs::remove(root / first));
    ASSERT_EQ(::mkfifo((root / first).c_str(), 0644), 0);
    std::vector<std::string> args = {root.string()};
    if (with_key) args.insert(args.begin(), {"--key", (*dir_ / "release.key.pub").string()});
    const auto run = guarded_verify(args);
    EXPECT_EQ(run.status, 1) << first;
    EXPECT_EQ(run.out, first +
                           ": a named pipe (FIFO), not a regular file\n"
                           "verify: 0 resources, 0 files, 0 bytes checked; 1 problem found\n");
  }
}

}  // namespace
}  // namespace wendlecrow::tools
