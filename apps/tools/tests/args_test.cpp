/*
 * Pins how command-line text becomes numbers and arguments, and how tool errors are printed. The
 * number parsers are checked for accepted spellings and for the exact reason given on refusal, so
 * a change of wording fails here too.
 */
#include "wendlecrow/tools/args.hpp"

#include <gtest/gtest.h>

#include "wendlecrow/tools/error.hpp"

namespace wendlecrow::tools {
namespace {

TEST(ParseHexU32, AcceptsPrefixesSignAndLeadingZeros) {
  for (const char* text :
       {"A9B4", "a9b4", "0xa9b4", "0XA9B4", "+A9B4", "0x+A9B4", "000000000A9B4"}) {
    auto value = parse_hex_u32(text);
    ASSERT_TRUE(value) << text << ": " << value.error();
    EXPECT_EQ(*value, 0xA9B4u) << text;
  }
  // The fallback given to value_or differs from the expected value, so a failed parse cannot pass
  // as a good one.
  EXPECT_EQ(parse_hex_u32("FFFFFFFF").value_or(0), 0xFFFFFFFFu);
  EXPECT_EQ(parse_hex_u32("0").value_or(1), 0u);
}

TEST(ParseHexU32, RejectsWithTheReason) {
  // One prefix is dropped before the digits are judged: "0x" leaves nothing and counts as empty,
  // while "0x0x12" leaves a second x, an invalid digit. "100000000" is 2^32, one more than a u32
  // holds.
  const std::pair<const char*, const char*> cases[] = {
      {"0x", R"(invalid hex u32 "0x": cannot parse integer from empty string)"},
      {"", R"(invalid hex u32 "": cannot parse integer from empty string)"},
      {"-1", R"(invalid hex u32 "-1": invalid digit found in string)"},
      {"+", R"(invalid hex u32 "+": invalid digit found in string)"},
      {"0x-", R"(invalid hex u32 "0x-": invalid digit found in string)"},
      {"0x0x12", R"(invalid hex u32 "0x0x12": invalid digit found in string)"},
      {"A9G4", R"(invalid hex u32 "A9G4": invalid digit found in string)"},
      {" A9B4", R"(invalid hex u32 " A9B4": invalid digit found in string)"},
      {"100000000", R"(invalid hex u32 "100000000": number too large to fit in target type)"},
      {"x\"y", R"(invalid hex u32 "x\"y": invalid digit found in string)"},
  };
  for (const auto& [text, reason] : cases) {
    auto value = parse_hex_u32(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error(), reason);
  }
}

TEST(ParseDecU32, FollowsUnsignedDecimalRules) {
  EXPECT_EQ(parse_dec_u32("2").value_or(0), 2u);
  EXPECT_EQ(parse_dec_u32("+4294967295").value_or(0), 4294967295u);
  EXPECT_EQ(parse_dec_u32("4294967296").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_dec_u32("0x1").error(), "invalid digit found in string");
  EXPECT_EQ(parse_dec_u32("").error(), "cannot parse integer from empty string");
}

// The program name is dropped and the rest comes out last first, so "--output=" appears as its
// empty value followed by its name. "--input=a=b" has a value and stays whole, as do "x=" and
// "-=", which do not begin with two dashes.
TEST(ReversedArguments, SplitsAnEmptyValueAfterEqualsOnly) {
  const char* argv[] = {"packsplit", "--output=", "--input=a=b", "x=", "--boot-landblock", "-="};
  const std::vector<std::string> expected = {"-=", "--boot-landblock", "x=", "--input=a=b",
                                             "",   "--output"};
  EXPECT_EQ(reversed_arguments(6, argv), expected);
}

// Quotes, backslashes and line breaks inside a field must come out as two-character escapes.
TEST(ToolError, RendersVariantAndQuotedFields) {
  EXPECT_EQ(ToolError::validation("--eor-portal or --input required").debug(),
            R"(Validation("--eor-portal or --input required"))");
  EXPECT_EQ(ToolError(tool_error::DatOpen{"in/\"x\".dat", "IO error: boom"}).debug(),
            R"(DatOpen("in/\"x\".dat", "IO error: boom"))");
  EXPECT_EQ(ToolError(tool_error::WcaWrite{"o\\boot.wca", "line\nbreak"}).debug(),
            R"(WcaWrite("o\\boot.wca", "line\nbreak"))");
}

}  // namespace
}  // namespace wendlecrow::tools
