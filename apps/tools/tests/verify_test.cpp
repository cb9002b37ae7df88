// `packsplit verify` on baked generated worlds: a clean tree passes, and each kind of damage a
// client would trip over is found and named, on disk and through a real static web server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "baked_tree_fixture.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/dat/archive_reader.hpp"
#include "wendlecrow/manifest/catalog.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/testing/static_host.hpp"

namespace wendlecrow::tools {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::packsplit;
using testing::flip_byte;

// Paths of the baked tree that the faults damage: two resources of eor/portal with different
// contents (the first at least two bytes long).
struct Targets {
  // Paths are relative to the tree's root, so the same string locates the file and starts the
  // expected problem line.
  std::string shard, link, other_shard;
  // The size of `shard` as its catalog entry gives it, not that of `other_shard`.
  std::uint64_t size = 0;
};

// Walks the catalog in order: the first entry of at least two bytes gives `shard`, `link` and
// `size`, and the next entry with a different shard path gives `other_shard`.
Targets pick_targets(const fs::path& root) {
  const auto catalog = manifest::read_catalog(testing::read_file(root / "manifest/eor-portal.bin"));
  EXPECT_TRUE(catalog) << catalog.error();
  Targets targets;
  for (const auto& entry : catalog->entries) {
    const std::string h = common::hex_lower(entry.digest.data(), entry.digest.size());
    // The first two hex digits name the directory: digest a3f0... lives at shards/a3/a3f0....bin.
    const std::string shard = "shards/" + h.substr(0, 2) + "/" + h + ".bin";
    // Two bytes are the least that lets one fault flip byte 1 and another cut a byte off without
    // leaving the file empty.
    if (targets.shard.empty() && entry.size >= 2) {
      // The link name is the file id in eight upper-case hex digits: id 0x1A gives 0x0000001A.bin.
      targets = {shard, fmt::format("shards/eor-portal/0x{:08X}.bin", entry.file_id), "",
                 entry.size};
    } else if (!targets.shard.empty() && shard != targets.shard) {
      // Entries with equal contents share a shard path, so comparing paths skips duplicates that
      // would make the wrong link a right one.
      targets.other_shard = shard;
      break;
    }
  }
  EXPECT_FALSE(targets.other_shard.empty());
  return targets;
}

// Meant for shortening only: a size above the file's would pad it with zeros.
void truncate_to(const fs::path& path, std::uint64_t size) {
  auto bytes = testing::read_file(path);
  bytes.resize(size);
  testing::write_file(path, bytes);
}

// Alters the stored bytes of the boot pack's first entry and gives the manifest the damaged
// file's digest, so that only the entry check can notice.
void alter_boot_entry(const fs::path& root) {
  const fs::path boot = root / "boot.wca";
  // Taken before the flip, because this is the text to look for in the manifest afterwards.
  const std::string old_sha = manifest::sha256_hex(testing::read_file(boot));
  {
    // The block closes the reader before the damaged file is read again and hashed.
    auto reader = dat::WcaReader::open(boot);
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_GT(reader->header().entry_count, 0u);
    auto entry = reader->read_entry_at(0);
    ASSERT_TRUE(entry);
    // Hits the middle of the stored bytes: offset 1000 and comp_size 300 give byte 1150. The
    // header and the index stay as they were.
    flip_byte(boot, entry->offset + entry->comp_size / 2);
  }
  std::string text = testing::read_text(root / "manifest.json");
  // Both digests are hex strings of one length, so the rest of the manifest does not move.
  text.replace(text.find(old_sha), old_sha.size(), manifest::sha256_hex(testing::read_file(boot)));
  testing::write_file(root / "manifest.json", text);
}

struct Fault {
  const char* name;
  std::function<void(const fs::path& root, const Targets&)> damage;
  // Computed from the targets alone, since the shard and link paths depend on what the bake
  // produced.
  std::function<std::string(const Targets&)> expected_line_start;
};

// Tests below pick faults by position: 3 is the removed link, 4 the wrong link and 6 the missing
// catalog. A new fault belongs at the end, or those numbers must change.
const std::vector<Fault>& faults() {
  static const std::vector<Fault> table = {
      {"shard with one byte flipped", [](auto& root, auto& t) { flip_byte(root / t.shard, 1); },
       [](auto& t) { return t.shard + ": SHA-256 "; }},
      {"truncated shard", [](auto& root, auto& t) { truncate_to(root / t.shard, t.size - 1); },
       [](auto& t) { return fmt::format("{}: {} bytes, but eor/portal:0x", t.shard, t.size - 1); }},
      {"missing shard", [](auto& root, auto& t) { fs::remove(root / t.shard); },
       [](auto& t) { return t.shard + ": "; }},
      {"link removed", [](auto& root, auto& t) { fs::remove(root / t.link); },
       [](auto& t) { return t.link + ": "; }},
      {"link pointing at the wrong shard",
       [](auto& root, auto& t) {
         // The old link has to go first, because create_symlink does not replace an existing file.
         fs::remove(root / t.link);
         // The target is relative to the link's own directory: shards/ab/x.bin becomes
         // ../ab/x.bin, which resolves from shards/eor-portal.
         fs::create_symlink(fs::path("..") / fs::path(t.other_shard).lexically_relative("shards"),
                            root / t.link);
       },
       [](auto& t) { return t.link + ": "; }},
      {"catalog with a bad CRC",
       [](auto& root, auto&) { flip_byte(root / "manifest/eor-cell.bin", 20); },
       [](auto&) { return std::string("manifest/eor-cell.bin: catalog CRC mismatch"); }},
      {"catalog missing", [](auto& root, auto&) { fs::remove(root / "manifest/eor-local.bin"); },
       [](auto&) { return std::string("manifest/eor-local.bin: "); }},
      {"boot.wca entry altered", [](auto& root, auto&) { alter_boot_entry(root); },
       [](auto&) { return std::string("boot.wca: entry "); }},
      {"manifest.json broken", [](auto& root, auto&) { truncate_to(root / "manifest.json", 100); },
       [](auto&) { return std::string("manifest.json: not valid JSON"); }},
  };
  return table;
}

// Searches the whole output, because these tests, unlike those on packs, allow a fault to cause
// further problem lines.
bool has_line_starting(const std::string& out, const std::string& start) {
  for (const auto& line : lines_of(out)) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

// Bakes the same world once per manifest version. Tests share both trees and damage only copies
// below their own scratch_.
class Verify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    test::generate_small_world(dir_->path());
    test::bake_world(dir_->path(), *dir_ / "v2", 2);
    test::bake_world(dir_->path(), *dir_ / "v1", 1);
  }
  static void TearDownTestSuite() { delete dir_; }

  // A fresh copy of the v2 bake with `fault` applied.
  fs::path damaged_copy(const Fault& fault, Targets& targets) {
    std::string name = fault.name;
    std::replace(name.begin(), name.end(), ' ', '-');  // the web server's root allows no blanks
    const fs::path copy = scratch_ / name;
    test::copy_tree(*dir_ / "v2", copy);
    // Picked from the copy while it is still whole, because the damage needs these paths and may
    // remove the files behind them.
    targets = pick_targets(copy);
    fault.damage(copy, targets);
    return copy;
  }

  static testing::TempDir* dir_;
  testing::TempDir scratch_;
};
testing::TempDir* Verify::dir_ = nullptr;

TEST_F(Verify, CleanTreesOfBothVersionsPass) {
  for (const char* version : {"v1", "v2"}) {
    auto run = packsplit({"verify", (*dir_ / version).string()});
    EXPECT_EQ(run.status, 0) << version << "\n" << run.out << run.err;
    const auto lines = lines_of(run.out);
    // On a clean tree the summary is the only line.
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("verify: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" bytes checked; 0 problems found")) << lines[0];
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(Verify, EachFaultOnDiskIsNamed) {
  for (const Fault& fault : faults()) {
    Targets targets;
    const fs::path root = damaged_copy(fault, targets);
    auto run = packsplit({"verify", root.string()});
    EXPECT_EQ(run.status, 1) << fault.name << "\n" << run.out;
    EXPECT_TRUE(has_line_starting(run.out, fault.expected_line_start(targets)))
        << fault.name << ": expected a line starting " << fault.expected_line_start(targets) << "\n"
        << run.out;
    // Guards against a summary that claims success beside the named problem; it fails only if both
    // texts are present.
    EXPECT_FALSE(has_line_starting(run.out, "verify: ") &&
                 run.out.find("; 0 problems found") != std::string::npos)
        << fault.name;
  }
}

TEST_F(Verify, LinkFaultsOnDiskSayWhatIsWrong) {
  const Fault* removed = &faults()[3];
  const Fault* wrong = &faults()[4];
  Targets targets;
  auto run = packsplit({"verify", damaged_copy(*removed, targets).string()});
  EXPECT_TRUE(has_line_starting(run.out, targets.link + ": missing")) << run.out;
  run = packsplit({"verify", damaged_copy(*wrong, targets).string()});
  // substr(7) drops "shards/", so shards/ab/x.bin is expected as ../ab/x.bin, the form in which
  // the link stores its target.
  EXPECT_TRUE(has_line_starting(
      run.out, fmt::format("{}: points at \"../{}\", expected \"../{}\"", targets.link,
                           targets.other_shard.substr(7), targets.shard.substr(7))))
      << run.out;
  // Both shards are intact, so the wrong link must count as one problem and not bring others with
  // it.
  EXPECT_NE(run.out.find("; 1 problem found"), std::string::npos) << run.out;
}

TEST_F(Verify, ShardFaultInAVersionOneTree) {
  const fs::path copy = scratch_ / "v1";
  test::copy_tree(*dir_ / "v1", copy);
  fs::path shard;
  // A version 1 tree keeps its shards directly in this directory, so no descent is needed. The
  // order of iteration is unspecified, and whichever file of at least two bytes comes last is
  // used.
  for (const auto& entry : fs::directory_iterator(copy / "shards")) {
    if (fs::file_size(entry.path()) >= 2) shard = entry.path();
  }
  flip_byte(shard, 0);
  auto run = packsplit({"verify", copy.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(has_line_starting(run.out, "shards/" + shard.filename().string() + ": SHA-256 "))
      << run.out;
}

TEST_F(Verify, UnknownVersionAndMissingSourceAreClearErrors) {
  const fs::path copy = scratch_ / "v9";
  test::copy_tree(*dir_ / "v2", copy);
  // The version is the only member left, so it must be judged before other members are looked for;
  // otherwise the message would name something else.
  testing::write_file(copy / "manifest.json", std::string(R"({"version": 9})"));
  auto run = packsplit({"verify", copy.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(has_line_starting(
      run.out, "manifest.json: unknown manifest version 9: this build reads 1 or 2"))
      << run.out;

  run = packsplit({"verify", (scratch_ / "nowhere").string()});
  EXPECT_EQ(run.status, 1);
  // A source that cannot be opened is an error on stderr, not a problem line on stdout, and its
  // whole text is compared.
  EXPECT_EQ(run.err, fmt::format("Error: source {}: No such file or directory (os error 2)\n",
                                 common::quoted_debug(scratch_ / "nowhere")));
}

// GoogleTest runs the inherited suite setup again for this suite, so dir_ points to newly baked
// trees here, after the teardown of Verify has deleted its own.
class VerifyOverHttp : public Verify {
 protected:
  void SetUp() override {
    if (!testing::StaticHost::available()) {
      // FAIL returns from SetUp at once, so in CI a missing nginx is a failure and the skip below
      // is not reached. Either way the test body does not run.
      if (std::getenv("CI") != nullptr) FAIL() << "nginx is not installed (scripts/setup.sh)";
      GTEST_SKIP() << "nginx is not installed";
    }
  }
};

TEST_F(VerifyOverHttp, CleanTreePassesAndEachFaultIsNamed) {
  {
    // The block stops this server before the loop starts one for each damaged copy.
    testing::StaticHost host(*dir_ / "v2");
    // The trailing slash is deliberate coverage: the other URLs have none, and both forms must
    // work.
    auto run = packsplit({"verify", fmt::format("http://127.0.0.1:{}/", host.port())});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
  for (const Fault& fault : faults()) {
    Targets targets;
    const fs::path root = damaged_copy(fault, targets);
    testing::StaticHost host(root);
    auto run =
        packsplit({"verify", "--jobs", "4", fmt::format("http://127.0.0.1:{}", host.port())});
    EXPECT_EQ(run.status, 1) << fault.name << "\n" << run.out;
    EXPECT_TRUE(has_line_starting(run.out, fault.expected_line_start(targets)))
        << fault.name << ": expected a line starting " << fault.expected_line_start(targets) << "\n"
        << run.out;
  }
}

TEST_F(VerifyOverHttp, MissingFilesAreNamedWithTheirStatus) {
  Targets targets;
  const fs::path root = damaged_copy(faults()[6], targets);  // catalog missing
  testing::StaticHost host(root);
  // The expected message joins this URL and the file's path with a single slash, so the URL must
  // not end in one.
  const std::string url = fmt::format("http://127.0.0.1:{}", host.port());
  auto run = packsplit({"verify", url});
  EXPECT_TRUE(has_line_starting(run.out, fmt::format("manifest/eor-local.bin: HTTP status 404 "
                                                     "from {}/manifest/eor-local.bin",
                                                     url)))
      << run.out;
}

}  // namespace
}  // namespace wendlecrow::tools
