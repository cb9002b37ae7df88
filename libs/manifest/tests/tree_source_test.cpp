// The directory source: whole files bounded by their promise, byte ranges read as asked or
// refused when the file ends first; only regular files are read.
#include "wendlecrow/manifest/tree_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::manifest {
namespace {

// Folds success and failure into one string, so a single table can expect either file content or
// an error message.
std::string text_of(const FetchResult& result) {
  return result ? std::string(result->begin(), result->end()) : "error: " + result.error().message;
}

TEST(DirectorySource, ReadsWholeFilesAndRanges) {
  testing::TempDir dir;
  testing::write_file(dir / "f.bin", std::string("0123456789"));
  auto source = open_directory_source(dir.path().string());
  // The second member of a request is either a size limit for the whole file or a byte range. The
  // file has 10 bytes: offset 9 with length 1 just fits, while offset 8 with length 3 would need
  // 11 and is refused, not shortened.
  const struct {
    FetchRequest request;
    std::string expected;
  } cases[] = {
      {{"f.bin"}, "0123456789"},
      {{"f.bin", 9}, "error: 10 bytes, more than the 9 promised"},
      {{"f.bin", ByteRange{0, 10}}, "0123456789"},
      {{"f.bin", ByteRange{3, 4}}, "3456"},
      {{"f.bin", ByteRange{9, 1}}, "9"},
      {{"f.bin", ByteRange{8, 3}},
       "error: 10 bytes, too short for the 3 bytes asked for at offset 8"},
      {{"f.bin", ByteRange{11, 1}},
       "error: 10 bytes, too short for the 1 bytes asked for at offset 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(source->fetch(c.request)), c.expected) << c.request.path;
  }
  const auto missing = source->fetch({"nope.bin", ByteRange{0, 1}});
  ASSERT_FALSE(missing);
  // The flag lets a caller tell an absent file from a failed read without parsing the message.
  EXPECT_TRUE(missing.error().missing);
}

// A FIFO, a device or a directory at a path is refused by its type, whether the path names it or
// a symbolic link leads to it. The FIFO is held open for writing here, so that a reader that
// opened it regardless would read nothing instead of waiting for a writer.
TEST(DirectorySource, ReadsOnlyRegularFiles) {
  testing::TempDir dir;
  testing::write_file(dir / "f.bin", std::string("bytes"));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const int writer = ::open((dir / "pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const common::File held(writer);
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink("f.bin", dir / "to-file");
  std::filesystem::create_symlink("pipe", dir / "to-pipe");
  std::filesystem::create_symlink("/dev/null", dir / "to-device");
  auto source = open_directory_source(dir.path().string());
  const struct {
    FetchRequest request;
    std::string expected;
  } cases[] = {
      {{"to-file"}, "bytes"},
      {{"to-file", ByteRange{1, 2}}, "yt"},
      {{"pipe"}, "error: a named pipe (FIFO), not a regular file"},
      {{"pipe", ByteRange{0, 1}}, "error: a named pipe (FIFO), not a regular file"},
      {{"to-pipe"}, "error: a named pipe (FIFO), not a regular file"},
      {{"to-device"}, "error: a character device, not a regular file"},
      {{"sub"}, "error: a directory, not a file"},
  };
  for (const auto& c : cases) {
    const auto result = source->fetch(c.request);
    EXPECT_EQ(text_of(result), c.expected) << c.request.path;
    EXPECT_TRUE(result || !result.error().missing) << c.request.path;
  }
}

}  // namespace
}  // namespace wendlecrow::manifest
