// Texture: image bytes and, for two format codes, the id of a default palette, which the model
// walk collects. 24 + length bytes, plus 4 for the palette id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/dat/error.hpp"

namespace wendlecrow::dat {

// Format codes whose texture carries a default palette id after the image bytes.
inline constexpr std::uint32_t TEXTURE_FORMAT_PALETTED_A = 0x65;
inline constexpr std::uint32_t TEXTURE_FORMAT_PALETTED_B = 0x29;

constexpr bool texture_format_has_palette(std::uint32_t format_raw) {
  return format_raw == TEXTURE_FORMAT_PALETTED_A || format_raw == TEXTURE_FORMAT_PALETTED_B;
}

struct Texture {
  std::uint32_t id = 0;
  std::uint32_t _unknown = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format_raw = 0;
  std::vector<std::uint8_t> source_data{};  // stored as a signed 32-bit length, then the bytes
  std::optional<std::uint32_t> default_palette_id{};

  // Every failure is the record reader's, in DatError::BinRead. A negative length is an
  // assertion failure at offset 24 without field context.
  static expected<Texture, DatError> unpack(std::span<const std::uint8_t> bytes);
  bool operator==(const Texture&) const = default;
};

}  // namespace wendlecrow::dat
