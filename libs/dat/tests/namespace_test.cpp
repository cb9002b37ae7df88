/*
 * Checks a fixed-size, zero-padded label type from both ends: construction from text and from
 * stored bytes. Valid labels must keep their text and padding, while invalid ones must fail with
 * exact messages that callers can rely on. The remaining checks cover a label that fills the array
 * completely and the ordering of labels by their stored bytes.
 */
#include "wendlecrow/dat/namespace.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace wendlecrow::dat {
namespace {

// The prefix must fit the array, as `memcpy` does not check it; the rest stays zero from the
// initialiser.
ResourceNamespace::Bytes raw(std::string_view prefix) {
  ResourceNamespace::Bytes bytes{};
  std::memcpy(bytes.data(), prefix.data(), prefix.size());
  return bytes;
}

TEST(ResourceNamespace, StoresTheLabelZeroPadded) {
  auto ns = ResourceNamespace::new_("eor/portal");
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->as_str(), "eor/portal");
  EXPECT_EQ(ns->bytes(), raw("eor/portal"));
}

TEST(ResourceNamespace, ThirtyTwoByteLabelHasNoTerminator) {
  const std::string label(32, 'n');
  auto ns = ResourceNamespace::new_(label);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->as_str(), label);
  auto again = ResourceNamespace::from_bytes(ns->bytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ns);
}

TEST(ResourceNamespace, NewRejectsWithExactTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid namespace: namespace label cannot be empty"},
      {std::string(33, 'x'),
       "Invalid namespace: namespace label '" + std::string(33, 'x') + "' exceeds 32 bytes"},
      {std::string("eor\0x", 5),
       "Invalid namespace: namespace label '" + std::string("eor\0x", 5) +
           "' contains a NUL byte"},
  };
  for (const auto& [label, text] : cases) {
    auto ns = ResourceNamespace::new_(label);
    ASSERT_FALSE(ns) << label;
    EXPECT_TRUE(ns.error().is<dat_error::InvalidNamespace>());
    EXPECT_EQ(ns.error().message(), text);
  }
}

TEST(ResourceNamespace, FromBytesRejectsWithExactTexts) {
  auto embedded = raw(std::string_view("abc\0d", 5));
  auto leading_zero = raw(std::string_view("\0x", 2));
  // "ok" plus two bytes of a three-byte sequence counts as incomplete, not invalid, so UTF-8
  // validation must stop at the label's end and leave the padding out.
  const std::pair<ResourceNamespace::Bytes, std::string> cases[] = {
      {raw(""), "Invalid namespace: namespace label cannot be empty"},
      {embedded,
       "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
      {leading_zero,
       "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
      {raw("\xff"),
       "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {raw("ok\xe2\x82"),
       "Invalid namespace: namespace bytes are not valid UTF-8: incomplete utf-8 byte sequence "
       "from index 2"},
      {raw("a\xe2\x28\xa1"),
       "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 1"},
  };
  for (const auto& [bytes, text] : cases) {
    auto ns = ResourceNamespace::from_bytes(bytes);
    ASSERT_FALSE(ns) << text;
    EXPECT_EQ(ns.error().message(), text);
  }
}

TEST(ResourceNamespace, OrdersByStoredBytes) {
  auto cell = *ResourceNamespace::new_("eor/cell");
  auto portal = *ResourceNamespace::new_("eor/portal");
  auto a = *ResourceNamespace::new_("a");
  auto ab = *ResourceNamespace::new_("a/b");
  EXPECT_LT(cell, portal);
  // At index 1 the padding zero of "a" compares below '/', so a label sorts before its own
  // extensions.
  EXPECT_LT(a, ab);
}

}  // namespace
}  // namespace wendlecrow::dat
