/*
 * Checks that base64 encoding and decoding are inverses and that the decoder takes only the
 * canonical spelling of a byte sequence, with exact padding and the standard alphabet.
 */
#include "wendlecrow/common/base64.hpp"

#include <gtest/gtest.h>

namespace wendlecrow::common {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// RFC 4648's test vectors, both ways.
TEST(Base64, RfcVectorsRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    const auto decoded = base64_decode(encoded);
    // Stops the test before the next line dereferences an empty result.
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(text_of(*decoded), plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // The step of 37 leaves 1 when divided by 3, so the lengths 0, 37, 74 and so on cycle through
  // the three padding cases.
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::span<const std::uint8_t> part(bytes.data(), length);
    const auto decoded = base64_decode(base64_encode(part));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), part.begin(), part.end()));
  }
}

// One accepted text per byte sequence: anything a lax decoder would also take is refused.
TEST(Base64, RefusesNonCanonicalText) {
  // "Zh==" and "Zm9=" have the right length and padding, but the unused low bits of their last
  // character are not zero; "Zg==" is the accepted spelling of the first one's byte.
  for (const char* text : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm-v", "Zm_v",
                           "=Zm9", "Z=g=", "===="}) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
}

}  // namespace
}  // namespace wendlecrow::common
