// Putting files and links into a live output tree: untouched when already right, replaced
// atomically otherwise, never written through a link, nothing left behind.
#include "wendlecrow/tools/packsplit/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle_fixture.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::tools {
namespace {

using test::bytes_of;

// Describes a link itself and not what it points to, which is what lets the tests tell a link from
// a file. A failed call marks the test as failed but does not stop it, and the caller then gets a
// zeroed structure.
struct stat lstat_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Sorted because a directory is listed in no particular order. The tests compare the whole list,
// so a forgotten temporary file shows up as an extra name.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PutInPlace : public ::testing::Test {
 protected:
  // Both settings belong to the fs functions and not to this object, so they would carry over into
  // the next test in the same process if they were not put back.
  void TearDown() override {
    fs::set_staging_dir(std::nullopt);
    fs::allow_unnamed_files(true);
  }

  // The two paths below are built from dir_, so it must stay declared first.
  testing::TempDir dir_;
  std::filesystem::path target_ = dir_ / "target.bin";
  std::filesystem::path outside_ = dir_ / "outside.bin";
};

TEST_F(PutInPlace, WriteFileKeepsWhatIsRightAndReplacesAnythingElse) {
  enum class Before { Nothing, SameBytes, SameSizeOtherBytes, OtherSize, LinkToSameBytes };
  // same_inode tells a file that was left alone from one that was replaced, even where the bytes
  // are equal afterwards.
  struct Case {
    Before before;
    fs::Outcome outcome;
    bool same_inode;
  };
  const Case cases[] = {
      {Before::Nothing, fs::Outcome::Written, false},
      {Before::SameBytes, fs::Outcome::Unchanged, true},
      {Before::SameSizeOtherBytes, fs::Outcome::Written, false},
      {Before::OtherSize, fs::Outcome::Written, false},
      // A link is never trusted nor written through: it becomes a file of its own.
      {Before::LinkToSameBytes, fs::Outcome::Written, false},
  };
  const auto bytes = bytes_of("content");
  // Runs the whole table for both ways of creating a file, as the outcome must not depend on which
  // is in use.
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "staging only");
    fs::allow_unnamed_files(unnamed);
    for (const auto& c : cases) {
      std::filesystem::remove(target_);
      testing::write_file(outside_, std::string("content"));
      switch (c.before) {
        case Before::Nothing:
          break;
        case Before::SameBytes:
          testing::write_file(target_, std::string("content"));
          break;
        // Both texts are 7 bytes long, so comparing sizes is not enough to see the difference.
        case Before::SameSizeOtherBytes:
          testing::write_file(target_, std::string("CONTENT"));
          break;
        case Before::OtherSize:
          testing::write_file(target_, std::string("content, longer"));
          break;
        case Before::LinkToSameBytes:
          std::filesystem::create_symlink(outside_, target_);
          break;
      }
      const bool existed = c.before != Before::Nothing;
      // Zero stands for no earlier file. It does not match the inode of the file written later, so
      // the comparison below gives false as the table expects.
      const auto old_inode = existed ? lstat_of(target_).st_ino : 0;
      const auto outside_inode = lstat_of(outside_).st_ino;
      ::chmod(target_.c_str(), 0600);  // kept only when the file is kept

      auto put = fs::write_file(target_, bytes);
      ASSERT_TRUE(put) << static_cast<int>(c.before);
      EXPECT_EQ(*put, c.outcome) << static_cast<int>(c.before);
      const struct stat after = lstat_of(target_);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(after.st_ino == old_inode, c.same_inode) << static_cast<int>(c.before);
      EXPECT_EQ(testing::read_file(target_), bytes);
      // The umask can only be read by setting it, so it is set to 0 and put back at once.
      const mode_t umask_bits = ::umask(0);
      ::umask(umask_bits);
      // A replaced file gets the usual bits for a new file and not the 0600 set above: with a
      // umask of 022 that is 0644.
      if (!c.same_inode) {
        EXPECT_EQ(after.st_mode & 0777, 0666 & ~umask_bits);
      }
      // Together with the content check below, this shows that the file behind the link was
      // neither replaced nor written to.
      EXPECT_EQ(lstat_of(outside_).st_ino, outside_inode);
      EXPECT_EQ(testing::read_text(outside_), "content");
    }
  }
  // After ten rounds only the two known files remain, so no round left a temporary name behind.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"outside.bin", "target.bin"}));
}

TEST_F(PutInPlace, UnchangedFileKeepsItsModificationTimeAndBits) {
  testing::write_file(target_, std::string("content"));
  ::chmod(target_.c_str(), 0640);
  // The first entry is the access time and the second the modification time. 1000 seconds after
  // the epoch lies so far back that any rewrite would change it.
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target_.c_str(), old_times, 0), 0);
  ASSERT_EQ(fs::write_file(target_, bytes_of("content")), fs::Outcome::Unchanged);
  const struct stat after = lstat_of(target_);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
}

// The error must be the same with and without unnamed files and for both places, so that callers
// see one message whichever way the file was made. The directory itself stays.
TEST_F(PutInPlace, ADirectoryInTheWayFailsAsCreatingTheFileWould) {
  std::filesystem::create_directory(target_);
  for (const bool unnamed : {true, false}) {
    fs::allow_unnamed_files(unnamed);
    for (const auto place : {fs::Place::MayBeTaken, fs::Place::InNewDirectory}) {
      auto put = fs::write_file(target_, bytes_of("x"), place);
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().step, fs::Step::Create);
      EXPECT_EQ(put.error().error.message(), "Is a directory (os error 21)");
    }
  }
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"target.bin"}));
}

// A staging directory that cannot be made fails the first new file with that error, as when
// every file went through it; nothing appears under the final name.
TEST_F(PutInPlace, AStagingDirectoryThatCannotBeMadeFailsTheFirstFile) {
  testing::write_file(dir_ / "plain", std::string("a file, not a directory"));
  for (const bool unnamed : {true, false}) {
    fs::allow_unnamed_files(unnamed);
    // The parent of the staging directory is a plain file, so creating it fails with error 20,
    // even for a file in a new directory with unnamed files allowed.
    fs::set_staging_dir(dir_ / "plain" / "staging");
    auto put = fs::write_file(target_, bytes_of("x"), fs::Place::InNewDirectory);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().step, fs::Step::Create);
    EXPECT_EQ(put.error().error.message(), "Not a directory (os error 20)");
    EXPECT_FALSE(std::filesystem::exists(target_));
  }
}

// The link's target does not exist in this test, so a link can be judged right only by its text.
// Rewriting a right one would show as a changed inode.
TEST_F(PutInPlace, SymlinkKeepsARightLinkAndReplacesAnythingElse) {
  enum class Before { Nothing, SameText, OtherText, File };
  const std::pair<Before, fs::Outcome> cases[] = {
      {Before::Nothing, fs::Outcome::Written},
      {Before::SameText, fs::Outcome::Unchanged},
      {Before::OtherText, fs::Outcome::Written},
      {Before::File, fs::Outcome::Written},
  };
  for (const auto& [before, outcome] : cases) {
    // Removes the link or file left by the previous round; for a link, the path it points to is
    // not touched.
    std::filesystem::remove(target_);
    if (before == Before::SameText) std::filesystem::create_symlink("../ab/cd.bin", target_);
    if (before == Before::OtherText) std::filesystem::create_symlink("../ab/ef.bin", target_);
    if (before == Before::File) testing::write_file(target_, std::string("x"));
    const auto old_inode = before == Before::Nothing ? 0 : lstat_of(target_).st_ino;
    auto made = fs::symlink("../ab/cd.bin", target_);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, outcome);
    EXPECT_EQ(std::filesystem::read_symlink(target_), "../ab/cd.bin");
    EXPECT_EQ(lstat_of(target_).st_ino == old_inode, outcome == fs::Outcome::Unchanged);
  }
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"target.bin"}));
}

TEST_F(PutInPlace, SymlinkOverADirectoryFailsAsTheLinkCallDoes) {
  // The directory is not empty, so the check on the names afterwards also shows that a failed call
  // does not clear it away. The error is the one for an existing name, 17, and not the one for a
  // directory that write_file gives.
  std::filesystem::create_directories(target_ / "inner");
  auto made = fs::symlink("../ab/cd.bin", target_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "File exists (os error 17)");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"target.bin"}));
}

// Where the caller expects nothing, a new file is written unnamed and linked in; a name that is
// taken after all is replaced through the staging directory all the same.
TEST_F(PutInPlace, FileInANewDirectoryReplacesWhateverTurnsUp) {
  fs::set_staging_dir(dir_ / "staging");
  for (const bool taken : {false, true}) {
    // Each round starts with the name free; the second then takes it, although the call still says
    // the directory is new.
    std::filesystem::remove(target_);
    if (taken) testing::write_file(target_, std::string("left by someone else"));
    auto put = fs::write_file(target_, bytes_of("new"), fs::Place::InNewDirectory);
    ASSERT_TRUE(put) << taken;
    EXPECT_EQ(*put, fs::Outcome::Written);
    EXPECT_EQ(testing::read_text(target_), "new");
    // The staging directory may not exist if nothing needed it. Where it does, it must be empty
    // again.
    if (std::filesystem::exists(dir_ / "staging")) {
      EXPECT_EQ(names_in(dir_ / "staging"), std::vector<std::string>{});
    }
  }
}

// Both names are taken beforehand, so neither the file nor the link can simply be created in
// place. The test never makes the staging directory itself: listing it afterwards would throw if
// the calls had not made it.
TEST_F(PutInPlace, TemporaryNamesLiveInTheStagingDirectoryAndGoAway) {
  const std::filesystem::path staging = dir_ / "staging";
  fs::set_staging_dir(staging);
  testing::write_file(target_, std::string("old"));
  std::filesystem::create_symlink("elsewhere", dir_ / "link");
  ASSERT_TRUE(fs::write_file(target_, bytes_of("new")));
  ASSERT_TRUE(fs::symlink("here", dir_ / "link"));
  EXPECT_EQ(testing::read_text(target_), "new");
  EXPECT_EQ(std::filesystem::read_symlink(dir_ / "link"), "here");
  EXPECT_EQ(names_in(staging), std::vector<std::string>{});
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"link", "staging", "target.bin"}));
}

TEST_F(PutInPlace, PendingFileAppearsOnlyWhenCommitted) {
  {
    // Leaving this scope without a commit must discard the half-written file, under its final name
    // and any temporary one.
    auto dropped = fs::PendingFile::create(target_);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->file().write_all(bytes_of("half")));
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{});

  auto pending = fs::PendingFile::create(target_);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->file().write_all(bytes_of("whole")));
  EXPECT_FALSE(std::filesystem::exists(target_));
  // Reads the content from its start although writing has just left off at the end, so a caller
  // can check a file before committing it.
  auto content = fs::read_all(pending->file());
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, bytes_of("whole"));
  // The final name appears at this step and not earlier.
  ASSERT_TRUE(pending->commit());
  EXPECT_EQ(testing::read_text(target_), "whole");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"target.bin"});
}

// No path is passed in and no staging directory is set here. The content can be read back through
// the open file, while the test's directory stays empty.
TEST_F(PutInPlace, ScratchFilesLeaveNoTrace) {
  auto scratch = fs::scratch_file();
  ASSERT_TRUE(scratch);
  ASSERT_TRUE(scratch->write_all(bytes_of("boot pack")));
  EXPECT_EQ(fs::read_all(*scratch), bytes_of("boot pack"));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace wendlecrow::tools
