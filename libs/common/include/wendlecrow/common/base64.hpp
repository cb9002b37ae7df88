// Base64 with the standard alphabet and padding (RFC 4648, section 4): the text form of keys and
// signatures in release records. Decoding is strict, so that one byte sequence has exactly one
// accepted text: no whitespace, no missing or extra padding, no set bits after the last byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendlecrow::common {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The bytes `text` encodes; nullopt for anything but canonical padded base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace wendlecrow::common
