/*
 * Builds and checks namespace labels kept in a fixed-size, zero-padded byte array. new_ starts
 * from text and from_bytes from stored bytes; both refuse an empty label and anything but zeros
 * after the label's end, and from_bytes also runs the UTF-8 scan. as_str and the ordering depend
 * on that padding. Refusals are wrapped as InvalidNamespace by one helper.
 */
#include "wendlecrow/dat/namespace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace wendlecrow::dat {
namespace {

DatError invalid(std::string message) {
  return DatError(dat_error::InvalidNamespace{std::move(message)});
}

// Checks the UTF-8 sequence at text[i]. Returns its length when valid; otherwise 0, with
// `bad_length` set to the number of bytes that form the invalid sequence (0 when the text
// ends inside an otherwise valid prefix).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t& bad_length) {
  // Plain char may be signed, which would make bytes from 0x80 up compare as negative.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A smaller second byte would be an overlong form of a two-byte character.
    if (lead == 0xE0) low = 0xA0;
    // Above 0x9F lie the surrogates, which UTF-8 does not allow.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // Caps the value at U+10FFFF.
    if (lead == 0xF4) high = 0x8F;
  } else {
    bad_length = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) {
      bad_length = 0;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    if (!ok) {
      // Counts the bytes accepted so far: E2 82 41 fails at k = 2, so 2 bytes are reported.
      bad_length = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad_length = 0;
    const std::size_t length = utf8_sequence_length(bytes, i, bad_length);
    if (length == 0) {
      if (bad_length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_length, i);
    }
    i += length;
  }
  // An empty string means valid, also for empty input; from_bytes tests for exactly that.
  return {};
}

expected<ResourceNamespace, DatError> ResourceNamespace::new_(std::string_view label) {
  if (label.empty()) return unexpected(invalid("namespace label cannot be empty"));
  if (label.size() > MAX_LEN) {
    return unexpected(
        invalid(fmt::format("namespace label '{}' exceeds {} bytes", label, MAX_LEN)));
  }
  // as_str stops at the first zero, so a NUL inside would cut the label short.
  if (label.find('\0') != std::string_view::npos) {
    return unexpected(invalid(fmt::format("namespace label '{}' contains a NUL byte", label)));
  }
  // Zero-filled first, so whatever the label does not cover is already padding.
  Bytes bytes{};
  std::memcpy(bytes.data(), label.data(), label.size());
  return ResourceNamespace(bytes);
}

expected<ResourceNamespace, DatError> ResourceNamespace::from_bytes(const Bytes& bytes) {
  const auto first_zero = std::find(bytes.begin(), bytes.end(), 0);
  if (std::any_of(first_zero, bytes.end(), [](std::uint8_t b) { return b != 0; })) {
    return unexpected(
        invalid("namespace bytes must be zero-padded without embedded trailing data"));
  }
  // Only an all-zero array gets here with no label; a leading zero followed by data was refused
  // above as bad padding.
  if (first_zero == bytes.begin()) return unexpected(invalid("namespace label cannot be empty"));
  const std::string_view label(reinterpret_cast<const char*>(bytes.data()),
                               static_cast<std::size_t>(first_zero - bytes.begin()));
  if (std::string reason = utf8_error(label); !reason.empty()) {
    return unexpected(invalid(fmt::format("namespace bytes are not valid UTF-8: {}", reason)));
  }
  return ResourceNamespace(bytes);
}

std::string_view ResourceNamespace::as_str() const {
  // A label that fills the array has no zero, and the search then ends at its full length. The
  // view points into this object and must not outlive it.
  const auto first_zero = std::find(bytes_.begin(), bytes_.end(), 0);
  return {reinterpret_cast<const char*>(bytes_.data()),
          static_cast<std::size_t>(first_zero - bytes_.begin())};
}

std::strong_ordering ResourceNamespace::operator<=>(const ResourceNamespace& other) const {
  // Compares unsigned bytes; the zero padding puts "eor" before "eor/cell".
  const int order = std::memcmp(bytes_.data(), other.bytes_.data(), MAX_LEN);
  return order <=> 0;
}

}  // namespace wendlecrow::dat
