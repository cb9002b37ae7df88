// The directory source: whole files bounded by their promise, byte ranges read as asked or
// refused when the file ends first.
#include "wendlecrow/manifest/tree_source.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace wendlecrow::manifest
