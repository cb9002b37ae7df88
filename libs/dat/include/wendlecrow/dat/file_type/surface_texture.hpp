// SurfaceTexture: the list of texture ids a textured surface refers to. The model walk keeps only
// the last one. 13 + 4 × k bytes; the count sits at offset 9, right after a single byte.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wendlecrow/common/record_reader.hpp"

namespace wendlecrow::dat {

using common::Cursor;
using common::ReadResult;

struct SurfaceTexture {
  std::uint32_t id = 0;
  std::uint32_t unknown_int = 0;
  std::uint8_t unknown_byte = 0;
  std::vector<std::uint32_t> textures{};  // stored as a signed 32-bit count, then the ids

  // A negative count fails in `textures` with a custom failure.
  static ReadResult<SurfaceTexture> unpack(std::span<const std::uint8_t> bytes);
  bool operator==(const SurfaceTexture&) const = default;
};

}  // namespace wendlecrow::dat
