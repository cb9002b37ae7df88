#include "wendlecrow/dat/file_type/texture.hpp"

#include <fmt/format.h>

namespace wendlecrow::dat {
namespace {

using common::Cursor;
using common::ReadError;
using common::ReadResult;

// A length that does not fit the data is refused before anything is allocated.
ReadResult<void> read_source_data(Cursor& cursor, std::int32_t length,
                                  std::vector<std::uint8_t>& out) {
  ASSIGN_OR_RETURN(auto bytes,
                   cursor.take(static_cast<std::size_t>(length), "not enough bytes in reader"));
  out.assign(bytes.begin(), bytes.end());
  return {};
}

}  // namespace

expected<Texture, DatError> Texture::unpack(std::span<const std::uint8_t> bytes) {
  Cursor cursor(bytes);
  Texture texture;
  std::int32_t length = 0;
  // The conditions are evaluated after the fields they test are read: a chained call's object
  // expression is sequenced before its arguments.
  RETURN_IF_ERROR(
      common::Record(cursor, "Texture")
          .field("id", texture.id)
          .field("_unknown", texture._unknown)
          .field("width", texture.width)
          .field("height", texture.height)
          .field("format_raw", texture.format_raw)
          .field("length", length)
          .then([&](Cursor& c) -> ReadResult<void> {
            if (length >= 0) return {};
            return unexpected(ReadError::assertion(
                c.position(), fmt::format("source_data count {} is out of range", length)));
          })
          .field_with("source_data",
                      [&](Cursor& c) { return read_source_data(c, length, texture.source_data); })
          .field_if(texture_format_has_palette(texture.format_raw), "default_palette_id",
                    texture.default_palette_id)
          .status());
  return texture;
}

}  // namespace wendlecrow::dat
