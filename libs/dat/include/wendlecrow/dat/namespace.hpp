// ResourceNamespace: a validated namespace label (1 to 32 bytes of UTF-8 without zero bytes)
// in its stored form, a 32-byte zero-padded field.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string_view>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/dat/error.hpp"

namespace wendlecrow::dat {

class ResourceNamespace {
 public:
  static constexpr std::size_t MAX_LEN = 32;
  using Bytes = std::array<std::uint8_t, MAX_LEN>;

  // Validates a label: not empty, at most 32 bytes, no zero byte.
  static expected<ResourceNamespace, DatError> new_(std::string_view label);
  // Validates a stored 32-byte field: zero-padded, not empty, valid UTF-8.
  static expected<ResourceNamespace, DatError> from_bytes(const Bytes& bytes);

  // The label: the bytes before the first zero (all 32 when there is none).
  std::string_view as_str() const;
  const Bytes& bytes() const { return bytes_; }

  bool operator==(const ResourceNamespace&) const = default;
  // Unsigned byte-wise order of the 32 stored bytes, which equals the order of the labels.
  std::strong_ordering operator<=>(const ResourceNamespace& other) const;

 private:
  explicit ResourceNamespace(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_{};
};

// Describes why `bytes` is not valid UTF-8, or returns an empty text when it is.
std::string utf8_error(std::string_view bytes);

}  // namespace wendlecrow::dat
