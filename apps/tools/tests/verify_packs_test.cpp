// `packsplit verify` on trees with packs: a packed tree passes on disk and over HTTP (with and
// without a host that answers byte ranges), reading each pack in few ranges; each fault planted
// in a pack or the index is exactly one line naming the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "baked_tree_fixture.hpp"
#include "packed_tree.hpp"
#include "wendlecrow/testing/static_host.hpp"

namespace wendlecrow::tools {
namespace {

namespace fs = std::filesystem;
using manifest::PackIndex;
using test::lines_of;
using test::packsplit;
using testing::flip_byte;

// The pack count add_packs is asked for. The file count, the HTTP request count and the last
// pack's position, kPacks - 1, follow from it. The faults and the short-pack test also use pack 1,
// so it must be at least 2.
constexpr std::size_t kPacks = 3;

// The path follows from the digest in the index passed in, so a fault that changes the digest also
// changes the path it gets here.
std::string pack_of(const PackIndex& index, std::size_t pack) {
  return manifest::pack_path(index.packs.at(pack).sha256);
}

// The first entry that does not start its pack.
manifest::PackEntry& inner_entry(PackIndex& index) {
  for (auto& entry : index.entries) {
    // An offset above zero lets the wrong-offset fault subtract 1 without wrapping around.
    if (entry.offset > 0) return entry;
  }
  throw std::runtime_error("every entry starts its pack");
}

// A fault planted in a copy of the packed tree; returns how the one problem line starts.
struct PackFault {
  // Also names the damaged copy's directory, so names must stay distinct once blanks and
  // apostrophes are replaced or dropped.
  const char* name;
  // The index comes by value, so a fault can edit it while the suite's shared index stays as
  // built.
  std::function<std::string(const fs::path& root, PackIndex index, const std::string& index_path)>
      plant;
};

// Order matters: MissingAndShortPacksSayWhatIsWrongOnDisk takes the first two faults by position.
const std::vector<PackFault>& pack_faults() {
  static const std::vector<PackFault> table = {
      {"missing pack",
       [](auto& root, auto index, auto&) {
         fs::remove(root / pack_of(index, 0));
         // The expected start ends at the colon because the same fault is checked on disk and over
         // HTTP; the last test pins the wording on disk.
         return pack_of(index, 0) + ": ";
       }},
      {"truncated pack",
       [](auto& root, auto index, auto&) {
         const fs::path pack = root / pack_of(index, 1);
         fs::resize_file(pack, fs::file_size(pack) - 1);
         return pack_of(index, 1) + ": ";
       }},
      {"index naming a pack outside the tree",
       [](auto& root, auto index, auto&) {
         // The fill must come before pack_of, which then gives the path the altered index names.
         // The real pack stays on disk under its old path.
         index.packs.back().sha256.fill(0xFF);
         test::write_pack_index(root, index);
         return pack_of(index, kPacks - 1) + ": ";
       }},
      {"wrong index offset",
       [](auto& root, auto index, auto&) {
         auto& entry = inner_entry(index);
         // The shifted range still lies inside the pack, so the expected line is about the digest.
         // `entry` is a reference, so the line below prints the new offset.
         entry.offset -= 1;
         test::write_pack_index(root, index);
         return fmt::format("{}: {} bytes at offset {}: SHA-256 ", pack_of(index, entry.pack),
                            entry.length, entry.offset);
       }},
      {"entry with wrong bytes",
       [](auto& root, auto index, auto&) {
         const auto& entry = inner_entry(index);
         // Flips the entry's last byte: offset 100 and length 50 give byte 149. The pack keeps its
         // name and size, and the index is not rewritten.
         flip_byte(root / pack_of(index, entry.pack), entry.offset + entry.length - 1);
         return fmt::format("{}: {} bytes at offset {}: SHA-256 ", pack_of(index, entry.pack),
                            entry.length, entry.offset);
       }},
      {"entry for a content no catalog lists",
       [](auto& root, auto index, auto&) {
         // An entry that borrows one byte of pack 0. Its digest, 0xFF throughout, is the highest
         // possible, so adding it at the end keeps an ascending order. The 32 letters f expected
         // below are 16 such bytes in hex.
         index.entries.push_back({{}, 0, 0, 1});
         index.entries.back().digest.fill(0xFF);
         const std::string path = test::write_pack_index(root, index);
         return path + ": entry " + std::string(32, 'f') + " is a content no catalog lists";
       }},
      {"index that fails to decode",
       [](auto& root, auto index, auto&) {
         auto bytes = manifest::encode_pack_index(index);
         // Patched after encoding, so the bytes around it remain those of a proper index, and the
         // 9 comes back in the expected message.
         bytes.at(4) = 9;  // the version
         const std::string path = test::write_pack_index_bytes(root, bytes);
         return path + ": not a readable pack index: unknown pack index version 9";
       }},
      {"index whose digest differs from the manifest's",
       [](auto& root, auto, auto& index_path) {
         // Damages the index in place without touching the manifest, which therefore still holds
         // the digest of the unaltered bytes.
         flip_byte(root / index_path, 20);
         return index_path + ": SHA-256 ";
       }},
  };
  return table;
}

// The plain and packed trees are built once and shared by the tests, which must only read them;
// damage goes into copies below each test's own scratch_.
class VerifyPacks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    test::generate_small_world(dir_->path());
    test::bake_world(dir_->path(), *dir_ / "plain", 2);
    // Packs are added to a copy of the plain bake, so the two trees differ only by the packing.
    // The sums in the first test depend on that.
    test::copy_tree(*dir_ / "plain", *dir_ / "packed");
    index_ = new PackIndex(test::add_packs(*dir_ / "packed", kPacks));
    auto source = manifest::open_directory_source((*dir_ / "packed").string());
    index_path_ = manifest::load_tree(*source).packs.value().url;
  }
  static void TearDownTestSuite() {
    delete index_;
    delete dir_;
  }

  // Without nginx a local run just leaves out the HTTP checks, but where CI is set a failure is
  // recorded too, so they cannot drop out unnoticed.
  bool have_nginx() const {
    if (testing::StaticHost::available()) return true;
    if (std::getenv("CI") != nullptr) ADD_FAILURE() << "nginx is not installed (scripts/setup.sh)";
    return false;
  }

  // A copy of the packed tree with `fault` planted; `line` receives the start of its one line.
  fs::path damaged_copy(const PackFault& fault, std::string& line) {
    std::string name = fault.name;
    std::replace(name.begin(), name.end(), ' ', '-');  // the web server's root allows no blanks
    // "the manifest's" becomes "the-manifests" in the directory name.
    name.erase(std::remove(name.begin(), name.end(), '\''), name.end());
    const fs::path copy = scratch_ / name;
    test::copy_tree(*dir_ / "packed", copy);
    line = fault.plant(copy, *index_, index_path_);
    return copy;
  }

  static void expect_one_line(const testing::ProcessResult& run, const std::string& start,
                              const char* fault) {
    EXPECT_EQ(run.status, 1) << fault << "\n" << run.out << run.err;
    const auto lines = lines_of(run.out);
    // Two lines are the problem and the summary. The assertion has to be fatal because both lines
    // are indexed below.
    ASSERT_EQ(lines.size(), 2u) << fault << "\n" << run.out;
    EXPECT_TRUE(lines[0].starts_with(start))
        << fault << ": expected a line starting " << start << "\n"
        << run.out;
    EXPECT_TRUE(lines[1].ends_with("; 1 problem found")) << fault << "\n" << run.out;
  }

  static std::uint64_t packed_bytes() {
    std::uint64_t bytes = fs::file_size(*dir_ / "packed" / index_path_);
    for (const auto& pack : index_->packs) bytes += pack.size;
    return bytes;
  }

  static testing::TempDir* dir_;
  static PackIndex* index_;
  static std::string index_path_;
  // GoogleTest makes a new fixture object for each test, so two tests can plant the same fault
  // without their copies colliding.
  testing::TempDir scratch_;
};
testing::TempDir* VerifyPacks::dir_ = nullptr;
PackIndex* VerifyPacks::index_ = nullptr;
std::string VerifyPacks::index_path_;

TEST_F(VerifyPacks, PackedTreePassesOnDiskReadingTheIndexAndEveryPack) {
  auto plain = packsplit({"verify", (*dir_ / "plain").string()});
  auto packed = packsplit({"verify", (*dir_ / "packed").string()});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  EXPECT_EQ(lines_of(packed.out).size(), 1u) << packed.out;
  const auto without = test::verify_summary(plain.out), with = test::verify_summary(packed.out);
  // The 1 is the index file: a plain tree of 50 files must give 54 with three packs.
  EXPECT_EQ(with.files, without.files + 1 + kPacks);
  // The manifest of the packed tree is longer by its "packs" member.
  const std::uint64_t member =
      fs::file_size(*dir_ / "packed/manifest.json") - fs::file_size(*dir_ / "plain/manifest.json");
  EXPECT_EQ(with.bytes, without.bytes + packed_bytes() + member);
}

TEST_F(VerifyPacks, PackedTreePassesOverHttpInOneRangePerPack) {
  if (!have_nginx()) GTEST_SKIP() << "nginx is not installed";
  for (const bool ranges : {true, false}) {
    testing::StaticHost host(*dir_ / "packed", {.ranges = ranges});
    auto run =
        packsplit({"verify", "--jobs", "4", fmt::format("http://127.0.0.1:{}", host.port())});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(lines_of(run.out).size(), 1u) << "ranges " << ranges << "\n" << run.out;
    std::vector<std::string> pack_requests;
    for (const auto& request : host.requests()) {
      // A server that honours ranges answers 206 for part of a file; one that does not sends the
      // whole file with 200.
      if (request.ends_with(ranges ? ".pack 206" : ".pack 200")) pack_requests.push_back(request);
    }
    // One request per pack in both modes, so entries must not be fetched one at a time, even with
    // four jobs.
    EXPECT_EQ(pack_requests.size(), kPacks) << "ranges " << ranges;
  }
}

TEST_F(VerifyPacks, EachPlantedFaultIsOneLineOnDiskAndOverHttp) {
  // Asked once, before the loop, so a missing nginx gives at most one failure and the disk checks
  // still run.
  const bool http = have_nginx();
  for (const PackFault& fault : pack_faults()) {
    std::string start;
    const fs::path root = damaged_copy(fault, start);
    expect_one_line(packsplit({"verify", root.string()}), start, fault.name);
    if (!http) continue;
    testing::StaticHost host(root);
    expect_one_line(
        packsplit({"verify", "--jobs", "4", fmt::format("http://127.0.0.1:{}", host.port())}),
        start, fault.name);
  }
}

TEST_F(VerifyPacks, MissingAndShortPacksSayWhatIsWrongOnDisk) {
  std::string start;
  auto run = packsplit({"verify", damaged_copy(pack_faults()[0], start).string()});
  EXPECT_EQ(lines_of(run.out).at(0), start + "missing");
  run = packsplit({"verify", damaged_copy(pack_faults()[1], start).string()});
  // The size comes from the undamaged index: a pack of 1000 bytes must be reported as "999 bytes,
  // too short for the ".
  EXPECT_TRUE(lines_of(run.out).at(0).starts_with(
      fmt::format("{}{} bytes, too short for the ", start, index_->packs[1].size - 1)))
      << run.out;
}

}  // namespace
}  // namespace wendlecrow::tools
