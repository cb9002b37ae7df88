#include "wendlecrow/dat/file_type/surface_texture.hpp"

#include <fmt/format.h>

namespace wendlecrow::dat {
namespace {

using common::ReadError;

// A signed count, then that many u32 ids. A negative count cannot be honoured; it is refused
// like any other malformed value rather than read as a huge unsigned one.
ReadResult<void> read_textures(Cursor& cursor, std::uint32_t id, std::vector<std::uint32_t>& out) {
  ASSIGN_OR_RETURN(auto count, cursor.read<std::int32_t>());
  if (count < 0) {
    return unexpected(ReadError::custom(
        cursor.position(),
        fmt::format("SurfaceTexture 0x{:08X} declared negative texture count {}", id, count)));
  }
  return common::read_list(cursor, static_cast<std::uint64_t>(count), out);
}

}  // namespace

ReadResult<SurfaceTexture> SurfaceTexture::unpack(std::span<const std::uint8_t> bytes) {
  Cursor cursor(bytes);
  SurfaceTexture texture;
  return common::Record(cursor, "SurfaceTexture")
      .field("id", texture.id)
      .field("unknown_int", texture.unknown_int)
      .field("unknown_byte", texture.unknown_byte)
      .field_with("textures",
                  [&](Cursor& c) { return read_textures(c, texture.id, texture.textures); })
      .result(std::move(texture));
}

}  // namespace wendlecrow::dat
