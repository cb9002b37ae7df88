// Surface: how a graphics object's face is drawn — a plain colour, or a surface texture with an
// optional palette. 20 bytes when coloured, 24 when textured.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "wendlecrow/common/record_reader.hpp"

namespace wendlecrow::dat {

using common::Cursor;
using common::ReadResult;

// 8 bytes: the surface texture's id, then a palette id (0 means none).
struct TextureRefs {
  std::uint32_t orig_texture_id = 0;
  std::uint32_t orig_palette_id = 0;

  static ReadResult<TextureRefs> read(Cursor& cursor);
  bool operator==(const TextureRefs&) const = default;
};

// Bits of `surface_type` that make a surface textured.
inline constexpr std::uint32_t SURFACE_TEXTURED_MASK = 0x6;

struct Surface {
  std::uint32_t surface_type = 0;
  std::optional<TextureRefs> texture_refs{};   // present exactly when surface_type & 0x6
  std::optional<std::uint32_t> color_value{};  // present exactly when texture_refs is not
  float translucency = 0;
  float luminosity = 0;
  float diffuse = 0;

  static ReadResult<Surface> unpack(std::span<const std::uint8_t> bytes);
  bool operator==(const Surface&) const = default;
};

}  // namespace wendlecrow::dat
