// parse_hex_u32 over arbitrary text, compared with a plain reading of its rules: one "0x"/"0X"
// prefix, one '+', hexadecimal digits, values up to 0xFFFFFFFF; the error text names the whole
// input in quoted debug form and the first failure met from left to right.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/tools/args.hpp"

namespace {

using wendlecrow::expected;
using wendlecrow::unexpected;

constexpr std::string_view EMPTY_TEXT = "cannot parse integer from empty string";
constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";

int hex_digit(char c) {
  const std::string_view digits = "0123456789abcdef";
  const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  const auto at = digits.find(lower);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The value, or the reason text of the first failure.
expected<std::uint32_t, std::string_view> reference(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty()) return unexpected(EMPTY_TEXT);
  if (text == "+" || text == "-") return unexpected(INVALID_DIGIT);
  if (text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0) return unexpected(INVALID_DIGIT);
    if (value > (UINT32_MAX - static_cast<std::uint32_t>(digit)) / 16) return unexpected(TOO_LARGE);
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendlecrow;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tools::parse_hex_u32(text);
  const auto expected_result = reference(text);
  if (expected_result) {
    fuzz::check(parsed.has_value(), "accepts what the rules accept");
    fuzz::check(*parsed == *expected_result, "value");
    const auto again = tools::parse_hex_u32(fmt::format("0x{:08X}", *parsed));
    fuzz::check(again && *again == *parsed, "its own rendering parses back");
    return 0;
  }
  fuzz::check(!parsed.has_value(), "rejects what the rules reject");
  fuzz::check(parsed.error() == fmt::format("invalid hex u32 {}: {}", common::quoted_debug(text),
                                            expected_result.error()),
              "error text");
  return 0;
}
