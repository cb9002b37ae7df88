// Putting files and links into a live output tree: untouched when already right, replaced
// atomically otherwise, never written through a link, nothing left behind.
#include "wendlecrow/tools/packsplit/output_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../src/packsplit/staging.hpp"
#include "bundle_fixture.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::tools {
namespace {

using test::bytes_of;

// Uses lstat, so a symlink is reported as itself and not as what it points at; the S_ISREG and
// inode checks below depend on that. When the call fails, the test is marked failed but goes on
// with a zeroed struct.
struct stat lstat_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Sorted because directory_iterator promises no order, while callers compare against literal
// lists. Subdirectories appear by name and are not entered. A missing directory throws, so callers
// must know that it exists.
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
  testing::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  OutputTree tree_{dir_.path()};
  std::filesystem::path target_ = dir_ / "target.bin";
  std::filesystem::path outside_ = dir_ / "outside.bin";
};

TEST_F(PutInPlace, WriteFileKeepsWhatIsRightAndReplacesAnythingElse) {
  // SameSizeOtherBytes puts "CONTENT" where "content" is wanted: 7 bytes each, so comparing sizes
  // is not enough to call the file unchanged. OtherSize differs in length already, 15 bytes
  // against 7.
  enum class Before { Nothing, SameBytes, SameSizeOtherBytes, OtherSize, LinkToSameBytes };
  struct Case {
    Before before;
    Outcome outcome;
    bool same_inode;
  };
  const Case cases[] = {
      {Before::Nothing, Outcome::Written, false},
      {Before::SameBytes, Outcome::Unchanged, true},
      {Before::SameSizeOtherBytes, Outcome::Written, false},
      {Before::OtherSize, Outcome::Written, false},
      // A link is never trusted nor written through: it becomes a file of its own.
      {Before::LinkToSameBytes, Outcome::Written, false},
  };
  const auto bytes = bytes_of("content");
  // Both settings must give identical results for the whole table, so the way a new file is made
  // stays invisible to the caller.
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "staging only");
    tree_.allow_unnamed_files(unnamed);
    for (const auto& c : cases) {
      // Removes a link left in place, not the file it points at, and does nothing when the name is
      // free.
      std::filesystem::remove(target_);
      testing::write_file(outside_, std::string("content"));
      switch (c.before) {
        case Before::Nothing:
          break;
        case Before::SameBytes:
          testing::write_file(target_, std::string("content"));
          break;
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
      // Inode 0 stands for "no file before": lstat_of would fail the test on a missing name, and
      // the comparison below then comes out false, as the Nothing row expects.
      const auto old_inode = existed ? lstat_of(target_).st_ino : 0;
      const auto outside_inode = lstat_of(outside_).st_ino;
      ::chmod(target_.c_str(), 0600);  // kept only when the file is kept

      auto put = tree_.write_file(target_, bytes);
      ASSERT_TRUE(put) << static_cast<int>(c.before);
      EXPECT_EQ(*put, c.outcome) << static_cast<int>(c.before);
      const struct stat after = lstat_of(target_);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      // A replacement built while the old file still exists must get another inode number, whereas
      // rewriting the old file in place would keep it and fail the Written rows.
      EXPECT_EQ(after.st_ino == old_inode, c.same_inode) << static_cast<int>(c.before);
      EXPECT_EQ(testing::read_file(target_), bytes);
      // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
      // umask of 022 a new file must have 0666 & ~022 = 0644, not the 0600 given to the old one.
      const mode_t umask_bits = ::umask(0);
      ::umask(umask_bits);
      if (!c.same_inode) {
        EXPECT_EQ(after.st_mode & 0777, 0666 & ~umask_bits);
      }
      EXPECT_EQ(lstat_of(outside_).st_ino, outside_inode);
      EXPECT_EQ(testing::read_text(outside_), "content");
    }
  }
  // Checked after all ten runs, five cases under two settings, so a temporary name left by one of
  // them would show up here.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"outside.bin", "target.bin"}));
}

TEST_F(PutInPlace, UnchangedFileKeepsItsModificationTimeAndBits) {
  testing::write_file(target_, std::string("content"));
  ::chmod(target_.c_str(), 0640);
  // Access time first, then modification time, both 1000 seconds after the epoch. Writing the file
  // again would move the modification time to the present, which the check on st_mtim would catch.
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target_.c_str(), old_times, 0), 0);
  ASSERT_EQ(tree_.write_file(target_, bytes_of("content")), Outcome::Unchanged);
  const struct stat after = lstat_of(target_);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
}

// All four combinations of setting and place must report the same step and the same error, so a
// caller need not know which way the file was being put in place.
TEST_F(PutInPlace, ADirectoryInTheWayFailsAsCreatingTheFileWould) {
  std::filesystem::create_directory(target_);
  for (const bool unnamed : {true, false}) {
    tree_.allow_unnamed_files(unnamed);
    for (const auto place : {Place::MayBeTaken, Place::InNewDirectory}) {
      auto put = tree_.write_file(target_, bytes_of("x"), place);
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().step, Step::Create);
      EXPECT_EQ(put.error().error.message(), "Is a directory (os error 21)");
    }
  }
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"target.bin"}));
}

// A staging directory that cannot be made fails the first new file with that error, as when
// every file went through it; nothing appears under the final name.
TEST_F(PutInPlace, AStagingDirectoryThatCannotBeMadeFailsTheFirstFile) {
  // Since "plain" is a regular file, no directory can be made beneath it. Unlike a directory
  // without write permission, this also fails when the tests run as root.
  testing::write_file(dir_ / "plain", std::string("a file, not a directory"));
  for (const bool unnamed : {true, false}) {
    // Built anew for each setting, so the second pass cannot profit from anything the first one
    // remembered.
    OutputTree staged(dir_.path(), dir_ / "plain" / "staging");
    staged.allow_unnamed_files(unnamed);
    auto put = staged.write_file(target_, bytes_of("x"), Place::InNewDirectory);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().step, Step::Create);
    EXPECT_EQ(put.error().error.message(), "Not a directory (os error 20)");
    EXPECT_FALSE(std::filesystem::exists(target_));
  }
}

TEST_F(PutInPlace, SymlinkKeepsARightLinkAndReplacesAnythingElse) {
  // What counts is the text of the link. "../ab/cd.bin" does not exist here, so these links dangle
  // and must be read without being followed.
  enum class Before { Nothing, SameText, OtherText, File };
  const std::pair<Before, Outcome> cases[] = {
      {Before::Nothing, Outcome::Written},
      {Before::SameText, Outcome::Unchanged},
      {Before::OtherText, Outcome::Written},
      {Before::File, Outcome::Written},
  };
  for (const auto& [before, outcome] : cases) {
    std::filesystem::remove(target_);
    if (before == Before::SameText) std::filesystem::create_symlink("../ab/cd.bin", target_);
    if (before == Before::OtherText) std::filesystem::create_symlink("../ab/ef.bin", target_);
    if (before == Before::File) testing::write_file(target_, std::string("x"));
    const auto old_inode = before == Before::Nothing ? 0 : lstat_of(target_).st_ino;
    auto made = tree_.symlink("../ab/cd.bin", target_);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, outcome);
    EXPECT_EQ(std::filesystem::read_symlink(target_), "../ab/cd.bin");
    // Checks both directions: the inode stays for Unchanged and differs for Written. In the
    // Nothing case the old value is 0, which the new link cannot match.
    EXPECT_EQ(lstat_of(target_).st_ino == old_inode, outcome == Outcome::Unchanged);
  }
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"target.bin"}));
}

TEST_F(PutInPlace, SymlinkOverADirectoryFailsAsTheLinkCallDoes) {
  // The "inner" entry makes the directory non-empty, so a plain remove could not clear it out of
  // the way either.
  std::filesystem::create_directories(target_ / "inner");
  auto made = tree_.symlink("../ab/cd.bin", target_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "File exists (os error 17)");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"target.bin"}));
}

// Where the caller expects nothing, a new file is written unnamed and linked in; a name that is
// taken after all is replaced through the staging directory all the same.
TEST_F(PutInPlace, FileInANewDirectoryReplacesWhateverTurnsUp) {
  OutputTree staged(dir_.path(), dir_ / "staging");
  for (const bool taken : {false, true}) {
    std::filesystem::remove(target_);
    if (taken) testing::write_file(target_, std::string("left by someone else"));
    auto put = staged.write_file(target_, bytes_of("new"), Place::InNewDirectory);
    ASSERT_TRUE(put) << taken;
    EXPECT_EQ(*put, Outcome::Written);
    EXPECT_EQ(testing::read_text(target_), "new");
    // The staging directory may not have been made yet if the file went straight to its name, and
    // names_in would throw on a missing one.
    if (std::filesystem::exists(dir_ / "staging")) {
      EXPECT_EQ(names_in(dir_ / "staging"), std::vector<std::string>{});
    }
  }
}

TEST_F(PutInPlace, TemporaryNamesLiveInTheStagingDirectoryAndGoAway) {
  const std::filesystem::path staging = dir_ / "staging";
  OutputTree staged(dir_.path(), staging);
  // Both names are taken before the calls, so the file and the link each have to replace
  // something.
  testing::write_file(target_, std::string("old"));
  std::filesystem::create_symlink("elsewhere", dir_ / "link");
  ASSERT_TRUE(staged.write_file(target_, bytes_of("new")));
  ASSERT_TRUE(staged.symlink("here", dir_ / "link"));
  EXPECT_EQ(testing::read_text(target_), "new");
  EXPECT_EQ(std::filesystem::read_symlink(dir_ / "link"), "here");
  // Listing succeeds only if the directory exists, so this shows both that staging was created and
  // that it was emptied. The directory itself stays, as the next list shows.
  EXPECT_EQ(names_in(staging), std::vector<std::string>{});
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"link", "staging", "target.bin"}));
}

// A file written through the staging directory appears under its final name only when it is
// complete; a failure leaves nothing behind, under either name.
TEST_F(PutInPlace, StagedFilesAppearOnlyWhenComplete) {
  Staging staging(dir_ / "staging");
  // The final name's parent does not exist, while the staging directory can be made. The error is
  // a pair: the step that failed and the system's error.
  auto failed = staging.write_and_rename(dir_ / "missing" / "target.bin", bytes_of("whole"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().first, Staging::Failed::Create);
  EXPECT_EQ(failed.error().second.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(names_in(dir_ / "staging"), std::vector<std::string>{});

  // The same Staging object is used again, so a failed file must not spoil the ones after it.
  ASSERT_TRUE(staging.write_and_rename(target_, bytes_of("whole")));
  EXPECT_EQ(testing::read_text(target_), "whole");
  EXPECT_EQ(names_in(dir_ / "staging"), std::vector<std::string>{});
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"staging", "target.bin"}));
}

}  // namespace
}  // namespace wendlecrow::tools
