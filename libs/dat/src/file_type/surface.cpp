/*
 * Decodes a Surface, whose second slot holds either a TextureRefs pair or a color value, as
 * surface_type decides. The two conditions are exact opposites, so one of the two is read and the
 * other keeps its initial state, while the three fields after the slot are common to both forms.
 */
#include "wendlecrow/dat/file_type/surface.hpp"

namespace wendlecrow::dat {

using common::Record;

// The texture id is stored before the palette id.
ReadResult<TextureRefs> TextureRefs::read(Cursor& cursor) {
  TextureRefs refs;
  return Record(cursor, "TextureRefs")
      .field("orig_texture_id", refs.orig_texture_id)
      .field("orig_palette_id", refs.orig_palette_id)
      .result(std::move(refs));
}

ReadResult<Surface> Surface::unpack(std::span<const std::uint8_t> bytes) {
  Cursor cursor(bytes);
  Surface surface;
  // The conditions are evaluated after surface_type is read: a chained call's object expression
  // is sequenced before its arguments.
  return Record(cursor, "Surface")
      .field("surface_type", surface.surface_type)
      .field_if((surface.surface_type & SURFACE_TEXTURED_MASK) != 0, "texture_refs",
                surface.texture_refs)
      .field_if((surface.surface_type & SURFACE_TEXTURED_MASK) == 0, "color_value",
                surface.color_value)
      .field("translucency", surface.translucency)
      .field("luminosity", surface.luminosity)
      .field("diffuse", surface.diffuse)
      .result(std::move(surface));
}

}  // namespace wendlecrow::dat
