// The tree commands against web hosts that misbehave: every case ends with a clear error naming
// the file and the URL, in bounded time and memory.
#include "wendlecrow/testing/hostile_host.hpp"

#include <gtest/gtest.h>

#include "baked_tree_fixture.hpp"
#include "bundle_fixture.hpp"
#include "packed_tree.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace wendlecrow::tools {
namespace {

namespace fs = std::filesystem;
using test::packsplit;
using testing::Misbehaviour;

constexpr long kMemoryBoundKib = 120 * 1024;

class HostileHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    testing::WcaBuilder()
        .add("a", 1, test::bytes_of("a resource of some length"))
        .add("a", 2, test::bytes_of("another one"))
        .write(*dir_ / "input.wca");
    auto run = packsplit(
        {"--input", (*dir_ / "input.wca").string(), "--output", (*dir_ / "out").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string h = manifest::sha256_hex(test::bytes_of("a resource of some length"));
    shard_ = "shards/" + h.substr(0, 2) + "/" + h.substr(0, 32) + ".bin";
  }
  static void TearDownTestSuite() { delete dir_; }

  static testing::TempDir* dir_;
  static std::string shard_;
};
testing::TempDir* HostileHosts::dir_ = nullptr;
std::string HostileHosts::shard_;

struct HostileCase {
  const char* name;
  bool trap_shard;  // else manifest.json
  Misbehaviour misbehaviour;
  const char* expected;  // follows "<path>: <url of path>"
};

TEST_F(HostileHosts, VerifyEndsEachCaseWithAClearProblem) {
  const HostileCase cases[] = {
      {"endless shard", true, Misbehaviour::EndlessBody,
       " sends more than the 25 bytes promised; cut off"},
      {"huge shard", true, Misbehaviour::HugeLength,
       " sends more than the 25 bytes promised; cut off"},
      {"short shard", true, Misbehaviour::ShortBody, ": transfer closed with 13 bytes remaining"},
      {"manifest redirect loop", false, Misbehaviour::RedirectToSelf,
       " redirects more than 5 times"},
      {"huge manifest", false, Misbehaviour::HugeLength,
       " sends more than the 268435456 bytes promised; cut off"},
  };
  for (const HostileCase& c : cases) {
    const std::string path = c.trap_shard ? shard_ : "manifest.json";
    testing::HostileHost host(*dir_ / "out", {{"/" + path, c.misbehaviour}});
    auto run = packsplit({"verify", host.url()});
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.out << run.err;
    const std::string url = host.url() + "/" + path;
    const std::string line = c.misbehaviour == Misbehaviour::ShortBody
                                 ? fmt::format("{}: GET {}", path, url)
                                 : fmt::format("{}: {}", path, url);
    EXPECT_NE(run.out.find(line + c.expected), std::string::npos)
        << c.name << ": expected " << line << c.expected << "\n"
        << run.out;
    EXPECT_LT(run.max_rss_kib, kMemoryBoundKib) << c.name;
  }
}

// A ranged read (a pack, by verify) is taken only from a 206 of exactly the range asked for, or a
// 200 of at most 64 MiB: memory stays bounded by that, not by what the host sends.
TEST_F(HostileHosts, VerifyOfAPackEndsEachCaseWithOneProblem) {
  constexpr long kRangeMemoryBoundKib = 200 * 1024;
  // Under a sanitizer the peak of a growing 64 MiB body says more about the sanitizer (freed
  // memory held in quarantine, shadow memory) than about the bound: the plain build checks it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kCheckMemory = false;
#else
  constexpr bool kCheckMemory = true;
#endif
  testing::TempDir scratch;
  test::copy_tree(*dir_ / "out", scratch / "packed");
  const auto index = test::add_packs(scratch / "packed", 1);
  const std::string pack = manifest::pack_path(index.packs.at(0).sha256);
  const std::uint64_t size = index.packs[0].size;
  struct RangeCase {
    const char* name;
    Misbehaviour misbehaviour;
    std::string expected;  // follows "<pack>: <url of pack>"
  };
  const RangeCase cases[] = {
      {"endless pack", Misbehaviour::EndlessBody,
       fmt::format(" sends more than 67108864 bytes for bytes 0-{}; cut off", size - 1)},
      {"wrong range", Misbehaviour::WrongRange,
       fmt::format(": 206 with Content-Range \"bytes 0-0/{}\" and 1 bytes, asked for bytes 0-{}",
                   size, size - 1)},
  };
  for (const RangeCase& c : cases) {
    testing::HostileHost host(scratch / "packed", {{"/" + pack, c.misbehaviour}});
    auto run = packsplit({"verify", host.url()});
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.out << run.err;
    const std::string line = fmt::format("{}: {}/{}{}", pack, host.url(), pack, c.expected);
    EXPECT_NE(run.out.find(line + "\n"), std::string::npos)
        << c.name << ": expected " << line << "\n"
        << run.out;
    EXPECT_NE(run.out.find("; 1 problem found"), std::string::npos) << run.out;
    if (kCheckMemory) {
      EXPECT_LT(run.max_rss_kib, kRangeMemoryBoundKib) << c.name;
    }
  }
}

TEST_F(HostileHosts, CatOfAnEndlessShardWritesNothing) {
  testing::HostileHost host(*dir_ / "out", {{"/" + shard_, Misbehaviour::EndlessBody}});
  auto run = packsplit({"cat", host.url(), "a", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("sends more than the 25 bytes promised; cut off"), std::string::npos)
      << run.err;
  EXPECT_LT(run.max_rss_kib, kMemoryBoundKib);
}

TEST_F(HostileHosts, UnreachableHostIsNamed) {
  auto run = packsplit({"verify", "http://127.0.0.1:1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("manifest.json: GET http://127.0.0.1:1/manifest.json: "))
      << run.out;
  run = packsplit({"ls", "http://127.0.0.1:1/"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      run.err.starts_with("Error: http://127.0.0.1:1/: manifest.json: GET "
                          "http://127.0.0.1:1/manifest.json: "))
      << run.err;
}

}  // namespace
}  // namespace wendlecrow::tools
