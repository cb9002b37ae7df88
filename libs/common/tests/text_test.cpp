/*
 * Fixes the exact text produced by the quoting, hex, splitting and I/O error helpers. Each case
 * compares a whole output string, so a change in wording, letter case or escaping shows up here.
 */
#include "wendlecrow/common/text.hpp"

#include <gtest/gtest.h>

#include "wendlecrow/common/io_error.hpp"

namespace wendlecrow::common {
namespace {

TEST(QuotedDebug, EscapesLikeADebugRendering) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain/path.dat", R"("plain/path.dat")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"bell\x07 unit\x1f del\x7f", R"("bell\u{7} unit\u{1f} del\u{7f}")"},
      {"c1 \xc2\x85", R"("c1 \u{85}")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"bad \xff byte", R"("bad \xFF byte")"},
      {"truncated \xe2\x80", R"("truncated \xE2\x80")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xED\xA0\x80")"},
      {"overlong \xc0\xaf", R"("overlong \xC0\xAF")"},
      {"it's", R"("it's")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_debug(c.input), c.expected) << c.input;
}

TEST(QuotedDebug, PathsUseTheirRawBytes) {
  EXPECT_EQ(quoted_debug(std::filesystem::path("out/\xfe\"dir")), R"("out/\xFE\"dir")");
}

TEST(HexLower, HighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes, 4), "000fa5ff");
}

TEST(SplitPieces, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_pieces("", '/'), Pieces{""});
  EXPECT_EQ(split_pieces("a", '/'), Pieces{"a"});
  // n separators give n + 1 pieces, so two adjacent slashes yield an empty middle piece. The outer
  // parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(split_pieces("a//b", '/'), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split_pieces("/a/", '/'), (Pieces{"", "a", ""}));
}

TEST(IoErrorText, NamesTheOsErrorNumber) {
  EXPECT_EQ(IoError::from_errno(2).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::unexpected_eof().message(), "failed to fill whole buffer");
  EXPECT_EQ(IoError::unexpected_eof("not enough bytes in reader").message(),
            "not enough bytes in reader");
  EXPECT_EQ(IoError::write_zero().message(), "failed to write whole buffer");
}

}  // namespace
}  // namespace wendlecrow::common
