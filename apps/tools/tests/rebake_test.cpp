// Re-bakes into a live output directory, run as a user runs them: what is already right stays
// untouched, nothing torn ever appears under a final name (not even when the bake is killed or
// the disk fills), one bake per directory at a time, and --prune removes exactly what earlier
// bakes left behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "bundle_fixture.hpp"
#include "packsplit_run.hpp"
#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::tools {
namespace {

using test::bytes_of;

using test::kEpoch;

// What one entry of a tree is: its kind, identity, time, bits and bytes (or link text).
struct EntryState {
  char kind;  // 'f' file, 'l' link, 'd' directory
  // A file replaced by a new one through a rename gets another inode even when its bytes are
  // equal, so this field reveals needless rewrites.
  ino_t inode;
  std::int64_t mtime_ns;
  mode_t mode;
  std::string content;
  bool operator==(const EntryState&) const = default;
};
using TreeState = std::map<std::string, EntryState>;

// Keys are paths relative to `root`, so trees in different places can be compared. The root itself
// has no entry. Links to directories are recorded as links and not entered, which is the
// iterator's default.
TreeState state_of(const std::filesystem::path& root) {
  TreeState state;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat info {};
    // lstat describes a link itself; stat would report its target and fail on a dangling link.
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EntryState item{'d', info.st_ino,
                    std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
                    info.st_mode, ""};
    if (S_ISLNK(info.st_mode)) {
      item.kind = 'l';
      item.content = std::filesystem::read_symlink(entry.path()).string();
    } else if (S_ISREG(info.st_mode)) {
      item.kind = 'f';
      item.content = testing::read_text(entry.path());
    }
    state.emplace(entry.path().lexically_relative(root).string(), std::move(item));
  }
  return state;
}

// The paths whose entries differ (or exist on one side only), ignoring directories.
std::vector<std::string> changed_paths(const TreeState& before, const TreeState& after) {
  // The first loop finds new and altered entries, the second those that vanished. Directories are
  // left out because their modification time moves whenever an entry is added to or removed from
  // them.
  std::vector<std::string> changed;
  for (const auto& [path, item] : after) {
    if (item.kind == 'd') continue;
    const auto old = before.find(path);
    if (old == before.end() || !(old->second == item)) changed.push_back(path);
  }
  for (const auto& [path, item] : before) {
    if (item.kind != 'd' && !after.contains(path)) changed.push_back(path);
  }
  // The second loop appends after the first, so the paths need sorting before a test can compare
  // them with a fixed list.
  std::sort(changed.begin(), changed.end());
  return changed;
}

// Bytes and link texts only, for comparing a tree with a clean bake's.
std::map<std::string, std::string> contents_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> contents;
  for (const auto& [path, item] : state_of(root)) {
    // The kind letter goes in front of the content: a file holding "cell" becomes "fcell", a
    // directory "d", a link "l" plus its target. An empty file ("f") thus stays distinct from a
    // directory.
    contents.emplace(path, std::string(1, item.kind) + item.content);
  }
  return contents;
}

using Resources = std::map<std::pair<std::string, std::uint32_t>, std::string>;

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// ends only this helper; the calling test carries on.
void write_archive(const std::filesystem::path& path, const Resources& resources) {
  auto writer = dat::WcaStreamWriter::create(path);
  ASSERT_TRUE(writer);
  for (const auto& [key, text] : resources) {
    ASSERT_TRUE(writer->add(key.first, key.second, 0, bytes_of(text)));
  }
  ASSERT_TRUE(writer->finish());
}

// A world with two namespaces, duplicates, an empty resource and a boot pack.
Resources small_world() {
  Resources resources;
  resources[{"eor/portal", 0x0E000002}] = "boot resource";
  resources[{"eor/portal", 0x01000001}] = "model one";
  resources[{"eor/portal", 0x01000002}] = "model one";  // same bytes as the one before
  resources[{"eor/portal", 0x05000003}] = "";
  resources[{"eor/cell", 0xA9B4FFFF}] = "landblock";
  resources[{"eor/cell", 0x12340100}] = "cell";
  return resources;
}

// Each test writes input_, bakes it into out_ one or more times, and compares the result with an
// earlier state or with clean_bake(). The bakes are real runs of the executable.
class Rebake : public ::testing::Test {
 protected:
  testing::ProcessResult bake_into(const std::filesystem::path& out,
                                   const std::vector<std::string>& extra) {
    std::vector<std::string> args = {testing::packsplit_exe(), "--input", input_.string(),
                                     "--output", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The fixed epoch keeps the time of the run out of the output, so bakes made at different
    // moments can be compared byte for byte.
    return testing::run_process(args, {{"SOURCE_DATE_EPOCH", kEpoch}});
  }
  testing::ProcessResult bake(const std::vector<std::string>& extra = {}) {
    return bake_into(out_, extra);
  }
  // The tree a bake of the current input makes in a directory of its own.
  std::map<std::string, std::string> clean_bake(const std::vector<std::string>& extra = {}) {
    // The counter gives each call a directory of its own (clean0, clean1 and so on), so nothing
    // from an earlier bake can be reused.
    const std::filesystem::path clean = dir_ / fmt::format("clean{}", clean_count_++);
    EXPECT_EQ(bake_into(clean, extra).status, 0);
    return contents_of(clean);
  }

  // Must be declared before input_ and out_, whose initialisers use it; members are initialised in
  // the order of declaration.
  testing::TempDir dir_;
  std::filesystem::path input_ = dir_ / "in.wca";
  std::filesystem::path out_ = dir_ / "out";
  int clean_count_ = 0;
};

TEST_F(Rebake, UnchangedInputTouchesNothing) {
  write_archive(input_, small_world());
  // Each form starts from an empty out_, since the first bake must create everything and only the
  // second is under test.
  const std::vector<std::vector<std::string>> forms = {
      {"--manifest-version", "1"}, {"--manifest-version", "2"}, {"--packs", "--directory"}};
  for (const auto& form : forms) {
    const std::string version = fmt::format("{}", fmt::join(form, " "));
    std::filesystem::remove_all(out_);
    ASSERT_EQ(bake(form).status, 0);
    const TreeState before = state_of(out_);
    const std::filesystem::path copy = dir_ / "copy";
    std::filesystem::remove_all(copy);
    const std::string rsync = "/usr/bin/rsync";
    // -a keeps modification times, without which the later dry run would list every file. The
    // trailing slash copies the contents of out_ and not the directory itself.
    ASSERT_EQ(testing::run_process({rsync, "-a", out_.string() + "/", copy.string() + "/"}).status,
              0);

    // state_of() has no entry for the root, so its time is recorded separately. A staging
    // directory created and removed again would move it.
    const auto root_before = std::filesystem::last_write_time(out_);
    auto again = bake(form);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(changed_paths(before, state_of(out_)), std::vector<std::string>{}) << version;
    // Directories too: not one entry was added or removed anywhere, not even for a moment.
    EXPECT_TRUE(state_of(out_) == before) << version;
    EXPECT_EQ(std::filesystem::last_write_time(out_), root_before) << version;
    // What a sync by size and modification time would ship: nothing.
    auto dry_run = testing::run_process(
        {rsync, "-a", "--itemize-changes", "--dry-run", out_.string() + "/", copy.string() + "/"});
    ASSERT_EQ(dry_run.status, 0) << dry_run.err;
    // With --itemize-changes rsync prints a line for each item it would update, so empty output
    // means there is nothing to send.
    EXPECT_EQ(dry_run.out, "") << version;
  }
}

TEST_F(Rebake, ChangedResourcesRewriteOnlyTheirShardsLinksAndCatalogs) {
  Resources resources = small_world();
  write_archive(input_, resources);
  ASSERT_EQ(bake().status, 0);
  const TreeState before = state_of(out_);

  // New content for an existing resource: it needs a new shard, a new link target and a new
  // catalog.
  resources[{"eor/cell", 0x12340100}] = "cell, changed";
  resources[{"eor/cell", 0x12340200}] = "model one";  // new resource, content already shared
  write_archive(input_, resources);
  auto run = bake();
  ASSERT_EQ(run.status, 0) << run.err;
  // Finds the shard by its bytes, so the test need not compute its hash. Only regular files are
  // considered, as the link to it has kind 'l'. An empty string comes back when there is none, and
  // the comparison below then fails.
  const std::string changed_shard = [&] {
    for (const auto& [path, item] : state_of(out_)) {
      if (item.kind == 'f' && item.content == "cell, changed") return path;
    }
    return std::string();
  }();
  // The order matters: the shard precedes shards/eor-cell only because its hex folder name sorts
  // below "eo". Should the text change to one whose hash begins with 'f', the shard would have to
  // move to the end of this list. No shard is listed for 0x12340200, which reuses the one of
  // "model one".
  EXPECT_EQ(changed_paths(before, state_of(out_)),
            (std::vector<std::string>{"manifest/eor-cell.bin", changed_shard,
                                      "shards/eor-cell/0x12340100.bin",
                                      "shards/eor-cell/0x12340200.bin"}));
  EXPECT_EQ(contents_of(out_), [&] {
    auto clean = clean_bake();
    // The old shard of the changed resource stays until a prune.
    for (const auto& [path, content] : contents_of(out_)) {
      // "fcell" is a regular file with the old text. Its folder is added as well, since
      // directories are part of the comparison; emplace leaves an entry alone if the clean tree
      // already has that folder.
      if (content == "fcell") {
        clean.emplace(path, content);
        clean.emplace(std::filesystem::path(path).parent_path().string(), "d");
      }
    }
    return clean;
  }());
}

// Runs a bake and kills it with SIGKILL after `delay`.
void bake_killed_after(const std::vector<std::string>& args, std::chrono::microseconds delay) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("SOURCE_DATE_EPOCH", kEpoch, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // execv needs a list of mutable pointers closed by a null pointer. If it fails, _exit ends the
    // child at once, so the child never goes on to run the remaining tests.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The delay counts from the fork, so a short one can strike before the new program has even
  // started.
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  // Waiting reaps the child and makes certain that it is gone before the caller reads the tree or
  // starts another bake. A child that had already finished is reaped the same way.
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(Rebake, KilledBakesNeverLeaveTornFilesAndTheNextBakeCleansUp) {
  Resources resources;
  for (std::uint32_t id = 0; id < 2500; ++id) {
    // The id is padded with zeros to between 200 and 206 characters: id 5 becomes 204 zeros and a
    // 5. Each text is thus unique and gets its own shard. Ids divisible by three go to eor/cell,
    // the others to eor/portal.
    resources[{id % 3 ? "eor/portal" : "eor/cell", id}] = fmt::format("{:0{}}", id, 200 + id % 7);
  }
  resources[{"eor/portal", 0x0E000002}] = std::string(1 << 20, 'b');  // a large boot pack entry
  write_archive(input_, resources);
  for (const char* version : {"1", "2"}) {
    const std::vector<std::string> extra = {"--manifest-version", version};
    const auto reference = clean_bake(extra);
    // The length of one full bake on this machine sets the scale for the kill times below.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(bake(extra).status, 0);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    constexpr int kPoints = 8;
    // Nine kills spread evenly from zero to the full duration. If a bake takes 800 ms, they fall
    // at 0, 100, 200 and so on up to 800 ms. The last one may find the bake already finished.
    for (int point = 0; point <= kPoints; ++point) {
      std::filesystem::remove_all(out_);
      const std::vector<std::string> args = {
          testing::packsplit_exe(), "--input", input_.string(), "--output", out_.string(),
          "--manifest-version",     version};
      bake_killed_after(args, full * point / kPoints);
      // Killed before the output directory was made, so there is nothing to check.
      if (!std::filesystem::exists(out_)) continue;
      // Whatever exists under a final name is what a finished bake puts there.
      for (const auto& [path, content] : contents_of(out_)) {
        // Files in the staging directory may be incomplete, since that is not a final name.
        if (path.starts_with(".packsplit-staging") || content == "d") continue;
        const auto expected = reference.find(path);
        // Has to be an ASSERT, because the next line dereferences the iterator.
        ASSERT_NE(expected, reference.end()) << path << " at point " << point;
        EXPECT_EQ(content, expected->second) << path << " at point " << point;
      }
      auto next = bake(extra);
      ASSERT_EQ(next.status, 0) << next.err;
      // The comparison covers the whole tree, so leftovers in the staging directory would fail it
      // too. No --prune is given: cleaning up after a killed bake is part of every bake.
      EXPECT_EQ(contents_of(out_), reference) << "after point " << point;
    }
  }
}

TEST_F(Rebake, ASecondBakeIntoAHeldDirectoryFailsAtOnceWritingNothing) {
  write_archive(input_, small_world());
  std::filesystem::create_directory(out_);
  // The lock is taken on the output directory itself, which is why the test creates it first. The
  // flock stays with this descriptor, so a bake that opens the directory anew conflicts with it.
  const int held = ::open(out_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto second = bake();
  EXPECT_EQ(second.status, 1);
  // The starting line is printed before the lock is tried, so it appears even in a refused run.
  EXPECT_EQ(second.out, "packsplit: starting (manifest v2)...\n");
  EXPECT_EQ(second.err, fmt::format("Error: Validation(\"lock output dir \\\"{}\\\": another bake "
                                    "is writing into it\")\n",
                                    out_.string()));
  EXPECT_TRUE(std::filesystem::is_empty(out_));
  ::close(held);
  // Closing the descriptor released the lock, and the same bake now succeeds.
  auto after = bake();
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_FALSE(std::filesystem::exists(out_ / ".packsplit-staging"));
}

TEST_F(Rebake, AFullDiskKeepsTheErrorTextAndLeavesNoPartialFile) {
  std::filesystem::create_directory(out_);
  // Mounting needs privileges that many test environments lack, hence the skip. The archive stays
  // outside the mount, so all 256 KiB are for the bake's output.
  if (::mount("tmpfs", out_.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  Resources resources = small_world();
  resources[{"eor/portal", 0x01000009}] = std::string(400 * 1024, 'z');  // larger than the disk
  write_archive(input_, resources);
  auto run = bake();
  // The tree must be read before the unmount, after which out_ is an empty directory again. The
  // checks wait until then, so that a failing one cannot leave the mount behind.
  const auto contents = contents_of(out_);
  ::umount(out_.c_str());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.find("No space left on device (os error 28)") != std::string::npos)
      << run.err;
  for (const auto& [path, content] : contents) {
    // 'f' for a file, then the first byte of the content. No other resource starts with 'z', so a
    // match can only be a piece of the large one.
    EXPECT_NE(content.substr(0, 2), "fz") << path << " is a partial copy of the large resource";
  }
}

TEST_F(Rebake, PruneLeavesTheTreeOfACleanBakePlusUnknownFiles) {
  Resources full = small_world();
  full[{"eor/local", 0x21000001}] = "text";
  Resources fewer = small_world();
  // Against `full`, this world lacks the eor/local namespace and one cell, and has new text for
  // one of the two resources that shared "model one".
  fewer.erase({"eor/cell", 0x12340100});
  fewer[{"eor/portal", 0x01000001}] = "model one, changed";
  struct Case {
    std::string name;
    Resources first;
    std::string first_version;
    Resources second;
    std::string second_version;
    std::string prune_line;  // checked when not empty
  };
  // In the fourth case the shards "text" and "cell" go, with their links and the eor/local
  // catalog: 2 * 4 + 2 * 42 + 46 = 138 bytes in 5 files. The shard of "model one" stays because
  // 0x01000002 still refers to it.
  const Case cases[] = {
      {"v1 then v2", full, "1", full, "2", ""},
      {"v2 then v1", full, "2", full, "1", ""},
      {"a dropped namespace", full, "2", small_world(), "2", ""},
      // Two shards of 4 bytes, two links of 42, one catalog of 46; "model one" is still used.
      {"dropped and changed resources", full, "2", fewer, "2",
       "packsplit: pruned 5 files, 138 bytes"},
      {"nothing to prune", full, "2", full, "2", "packsplit: pruned 0 files, 0 bytes"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(out_);
    write_archive(input_, c.first);
    ASSERT_EQ(bake({"--manifest-version", c.first_version}).status, 0) << c.name;
    // Things no bake makes: they stay, and no link is followed.
    const std::filesystem::path outside = dir_ / "outside";
    // The files here carry names that a bake would use. Through the links planted below they
    // appear as shards/aa/ plus a 32-digit name and as shards/mirror/0x00000001.bin, so a prune
    // that followed links would take them for leftovers and delete them.
    std::filesystem::create_directories(outside / "eor-portal");
    testing::write_file(outside / "eor-portal/0x00000001.bin", std::string("keep"));
    testing::write_file(outside / (std::string(32, 'a') + ".bin"), std::string("keep"));
    testing::write_file(out_ / "notes.txt", std::string("mine"));
    testing::write_file(out_ / "shards/README", std::string("mine"));
    std::filesystem::create_directories(out_ / "shards/0a");
    // The folder looks like a shard folder and the file ends in .bin, but its name is not a hash,
    // so it must stay.
    testing::write_file(out_ / "shards/0a/notes.bin", std::string("mine"));
    std::filesystem::create_symlink(outside, out_ / "shards/aa");
    std::filesystem::create_symlink(outside / "eor-portal", out_ / "shards/mirror");
    // Its target does not exist, which covers dangling links as well.
    std::filesystem::create_symlink("../somewhere", out_ / "shards/own-link.bin");

    write_archive(input_, c.second);
    auto run = bake({"--manifest-version", c.second_version, "--prune"});
    ASSERT_EQ(run.status, 0) << c.name << run.err;
    // Baked from the second input, so it has to come after that archive is written. Directories
    // are compared too: a folder left empty by the prune, such as that of a dropped namespace,
    // would show up as a difference.
    auto expected = clean_bake({"--manifest-version", c.second_version});
    for (const char* unknown : {"notes.txt", "shards/README", "shards/0a/notes.bin"}) {
      expected.emplace(unknown, "fmine");
    }
    // The folder survives because notes.bin is still in it.
    expected.emplace("shards/0a", "d");
    expected.emplace("shards/aa", "l" + outside.string());
    expected.emplace("shards/mirror", "l" + (outside / "eor-portal").string());
    expected.emplace("shards/own-link.bin", "l../somewhere");
    EXPECT_EQ(contents_of(out_), expected) << c.name;
    // The targets of the planted links must still be there, with their bytes intact.
    EXPECT_EQ(testing::read_text(outside / "eor-portal/0x00000001.bin"), "keep");
    EXPECT_EQ(testing::read_text(outside / (std::string(32, 'a') + ".bin")), "keep");
    // The prune line comes last, after the summary line.
    const auto summary = run.out.find("packsplit: done");
    ASSERT_NE(summary, std::string::npos);
    // The position just after the newline that ends the summary line, so the rest of the output is
    // the prune line.
    const auto last = run.out.find('\n', summary) + 1;
    EXPECT_TRUE(run.out.substr(last).starts_with("packsplit: pruned ")) << run.out;
    if (!c.prune_line.empty()) {
      // Compared up to the end of the output, so nothing may follow the prune line.
      EXPECT_EQ(run.out.substr(last), c.prune_line + "\n");
    }
  }
}

}  // namespace
}  // namespace wendlecrow::tools
