// Surface, SurfaceTexture and Texture decoding: the two surface sizes, the unaligned texture
// count at offset 9, the palette-bearing formats, negative and huge counts and lengths.
#include "wendlecrow/dat/file_type/surface.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendlecrow/dat/file_type/surface_texture.hpp"
#include "wendlecrow/dat/file_type/texture.hpp"
#include "wendlecrow/testing/resource_builders.hpp"

namespace wendlecrow::dat {
namespace {

namespace builders = wendlecrow::testing;
using builders::Bytes;
using common::append_le;
using common::ReadError;
using ::testing::ElementsAre;

// Each value is appended little-endian as four bytes, so n values make a 4n-byte buffer and
// dropping the last value cuts the input exactly at a field boundary.
Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values) append_le(out, v);
  return out;
}

// Returns the read error inside a failed decode. It uses EXPECT rather than ASSERT because gtest's
// fatal assertions work only in functions returning void; when the decode succeeds or the error is
// of another kind, the default ReadError comes back and the caller's own checks then run against
// that.
ReadError texture_error(std::span<const std::uint8_t> bytes) {
  auto texture = Texture::unpack(bytes);
  EXPECT_FALSE(texture.has_value());
  if (texture) return {};
  const auto* bin_read = texture.error().get_if<dat_error::BinRead>();
  EXPECT_NE(bin_read, nullptr) << texture.error().debug();
  return bin_read != nullptr ? bin_read->error : ReadError{};
}

TEST(SurfaceTest, TypeBitsTwoAndFourSelectTextureRefs) {
  struct Case {
    std::uint32_t surface_type;
    bool textured;
  };
  // 0x6 sets both bits and still counts as one textured surface; 0x1, 0x10 and 0x0 have neither
  // bit, so the word after the type is a colour.
  const Case cases[] = {{0x1, false}, {0x10, false}, {0x0, false},
                        {0x2, true},  {0x4, true},   {0x6, true}};
  for (const Case& c : cases) {
    // 24 bytes: type, two words, then three floats; a coloured surface reads only 20.
    const Bytes bytes = words({c.surface_type, 0x08000001, 0x04000002, 0, 0x3F800000, 0});
    auto surface = Surface::unpack(bytes);
    ASSERT_TRUE(surface.has_value()) << c.surface_type;
    // The same 24 bytes are read two ways. Textured: the refs take offsets 4 and 8, translucency
    // 12, luminosity 16 (0x3F800000, which is 1.0) and diffuse 20. Coloured: the colour takes
    // offset 4 and translucency 8, so luminosity falls on 12 (0) and diffuse on 16 (1.0).
    if (c.textured) {
      EXPECT_EQ(surface->texture_refs, (TextureRefs{0x08000001, 0x04000002}));
      EXPECT_FALSE(surface->color_value.has_value());
      EXPECT_EQ(surface->luminosity, 1.0F);
      EXPECT_EQ(surface->diffuse, 0.0F);
    } else {
      EXPECT_FALSE(surface->texture_refs.has_value());
      EXPECT_EQ(surface->color_value, 0x08000001U);
      EXPECT_EQ(surface->luminosity, 0.0F);
      EXPECT_EQ(surface->diffuse, 1.0F);
    }
  }
}

TEST(SurfaceTest, RoundTripsAndKeepsAZeroPalette) {
  // The middle surface has palette id 0. It must come back as texture refs holding a zero, not as
  // missing refs, since the size and the equality check both depend on the refs being present.
  for (const Surface& surface :
       {builders::coloured_surface(0xFF00FF00), builders::textured_surface(0x05000001, 0),
        builders::textured_surface(0x05000001, 0x04000001)}) {
    const Bytes bytes = builders::surface_bytes(surface);
    EXPECT_EQ(bytes.size(), surface.texture_refs ? 24U : 20U);
    auto decoded = Surface::unpack(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, surface);
  }
}

TEST(SurfaceTest, TruncationNamesTheField) {
  struct Case {
    Bytes bytes;
    std::vector<std::string> contexts;
  };
  // Contexts are listed from the innermost field outwards, so a cut inside the refs names the
  // TextureRefs field first and the Surface field second. Five words are one short for a textured
  // surface and four are one short for a coloured one, so both stop at 'diffuse'.
  const Case cases[] = {
      {words({0x2, 1, 2, 0, 0}), {"While parsing field 'diffuse' in Surface"}},
      {words({0x1, 1, 2, 0}), {"While parsing field 'diffuse' in Surface"}},
      {words({0x1, 1, 2}), {"While parsing field 'luminosity' in Surface"}},
      {words({0x1, 1}), {"While parsing field 'translucency' in Surface"}},
      {words({0x1}), {"While parsing field 'color_value' in Surface"}},
      {{0x01, 0x00}, {"While parsing field 'surface_type' in Surface"}},
      {words({0x4, 1}),
       {"While parsing field 'orig_palette_id' in TextureRefs",
        "While parsing field 'texture_refs' in Surface"}},
      {words({0x4}),
       {"While parsing field 'orig_texture_id' in TextureRefs",
        "While parsing field 'texture_refs' in Surface"}},
  };
  for (const Case& c : cases) {
    auto surface = Surface::unpack(c.bytes);
    ASSERT_FALSE(surface.has_value()) << c.bytes.size();
    EXPECT_EQ(surface.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(surface.error().contexts(), c.contexts) << c.bytes.size();
  }
}

// id, unknown_int, the single unknown_byte, then the count at offset 9.
Bytes surface_texture_head(std::int32_t count) {
  Bytes out = words({0x05000001, 0x11223344});
  // This single byte moves the count off four-byte alignment: 4 + 4 + 1 puts it at offset 9, and
  // the ids start at 13.
  out.push_back(0xAB);
  append_le(out, count);
  return out;
}

TEST(SurfaceTextureTest, CountSitsAtOffsetNine) {
  Bytes bytes = surface_texture_head(2);
  append_le(bytes, 0x06000001U);
  append_le(bytes, 0x06000002U);
  auto decoded = SurfaceTexture::unpack(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (SurfaceTexture{0x05000001, 0x11223344, 0xAB, {0x06000001, 0x06000002}}));

  // The builder's bytes must decode to the record they came from, which ties the builder used by
  // other tests to the layout spelled out by hand above.
  const SurfaceTexture built = builders::surface_texture_of(0x05000002, {1, 2, 3});
  EXPECT_EQ(SurfaceTexture::unpack(builders::surface_texture_bytes(built)).value(), built);
}

TEST(SurfaceTextureTest, ShortOrNegativeCountsFailInTextures) {
  const Bytes empty = surface_texture_head(0);
  ASSERT_EQ(empty.size(), 13U);
  EXPECT_TRUE(SurfaceTexture::unpack(empty).value().textures.empty());

  Bytes one_of_two = surface_texture_head(2);
  append_le(one_of_two, 0x06000001U);
  // Three ways to run out of bytes: the count itself cut after 3 of its 4 bytes, two ids announced
  // with one there, and the largest positive count with none there. All of them report 'textures',
  // so a cut count has no context of its own. The last would need almost 8 GiB of ids, yet has to
  // end in an ordinary read error.
  for (const Bytes& bytes :
       {Bytes(empty.begin(), empty.begin() + 12), one_of_two, surface_texture_head(0x7FFFFFFF)}) {
    auto decoded = SurfaceTexture::unpack(bytes);
    ASSERT_FALSE(decoded.has_value()) << bytes.size();
    EXPECT_EQ(decoded.error().message(), "failed to fill whole buffer");
    EXPECT_THAT(decoded.error().contexts(),
                ElementsAre("While parsing field 'textures' in SurfaceTexture"));
  }

  // INT32_MIN is included because it has no positive counterpart in 32 bits. Offset 13 is the
  // position just after the count, so the value is rejected once read and before any id is.
  for (std::int32_t count : {-1, INT32_MIN}) {
    auto decoded = SurfaceTexture::unpack(surface_texture_head(count));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), ReadError::Kind::Custom);
    EXPECT_EQ(decoded.error().offset(), 13U);
    EXPECT_EQ(decoded.error().message(),
              fmt::format("SurfaceTexture 0x05000001 declared negative texture count {}", count));
    EXPECT_THAT(decoded.error().contexts(),
                ElementsAre("While parsing field 'textures' in SurfaceTexture"));
  }
}

// The 28 bytes of a texture with no image bytes whose last word is 0x04000007.
Bytes empty_texture(std::uint32_t format_raw) {
  // In file order the words are id, _unknown, width, height, format_raw and length, which puts the
  // length at offset 20 and the image data at 24. With length 0 the last word directly follows the
  // length, where a palette id would be read.
  return words({0x06000001, 0, 0, 0, format_raw, 0, 0x04000007});
}

TEST(TextureTest, OnlyTwoFormatsCarryAPaletteId) {
  struct Case {
    std::uint32_t format_raw;
    std::optional<std::uint32_t> palette;
  };
  // For 0x14 and 0x15 the last word is left unread and the decode still succeeds, so bytes after
  // the texture are not an error.
  const Case cases[] = {
      {0x65, 0x04000007}, {0x29, 0x04000007}, {0x14, std::nullopt}, {0x15, std::nullopt}};
  for (const Case& c : cases) {
    auto texture = Texture::unpack(empty_texture(c.format_raw));
    ASSERT_TRUE(texture.has_value()) << c.format_raw;
    EXPECT_EQ(texture->default_palette_id, c.palette) << c.format_raw;
  }
  // This texture has four image bytes, so here the palette id has to be found after real data and
  // not straight after the length.
  const Texture built = builders::texture_of(0x06000002, 0x65, 0x04000009);
  EXPECT_EQ(Texture::unpack(builders::texture_bytes(built)).value(), built);
  EXPECT_EQ(built.source_data.size(), 4U);

  const Bytes paletted = empty_texture(0x29);
  // 26 bytes leave only two of the palette id's four, and the fields before it are complete.
  const ReadError missing = texture_error(std::span(paletted).first(26));
  EXPECT_THAT(missing.contexts(),
              ElementsAre("While parsing field 'default_palette_id' in Texture"));
}

TEST(TextureTest, NegativeLengthIsAnAssertionAtOffset24WithoutContext) {
  for (std::int32_t length : {-1, INT32_MIN}) {
    Bytes bytes = empty_texture(0x65);
    // Offset 20 is the length word. The error is placed at 24, after the length has been read, and
    // carries no field context, unlike the negative count of a surface texture.
    builders::patch_le(bytes, 20, length);
    const ReadError error = texture_error(bytes);
    EXPECT_EQ(error.kind(), ReadError::Kind::Assertion);
    EXPECT_EQ(error.offset(), 24U);
    EXPECT_EQ(error.message(), fmt::format("source_data count {} is out of range", length));
    EXPECT_THAT(error.contexts(), ::testing::IsEmpty());
  }
}

TEST(TextureTest, SourceDataBeyondTheBytesIsNotEnoughBytes) {
  // 28 bytes less the 24 before the image data leave four, so 5 is the smallest length that fails.
  // The message also differs from the one for a cut fixed-size field, so the two cases can be told
  // apart.
  for (std::int32_t length : {5, 0x7FFFFFFF}) {
    Bytes bytes = empty_texture(0x14);
    builders::patch_le(bytes, 20, length);
    const ReadError error = texture_error(bytes);
    EXPECT_EQ(error.kind(), ReadError::Kind::Io);
    EXPECT_EQ(error.message(), "not enough bytes in reader");
    EXPECT_THAT(error.contexts(), ElementsAre("While parsing field 'source_data' in Texture"));
  }
}

TEST(TextureTest, TruncatedHeaderNamesTheField) {
  const Bytes bytes = empty_texture(0x14);
  // The order must match the file, because the loop uses the index as the number of whole words
  // that come before the cut.
  const char* fields[] = {"id", "_unknown", "width", "height", "format_raw", "length"};
  for (std::size_t i = 0; i < 6; ++i) {
    // Each prefix holds i whole words and half of the next: 2 bytes cut the id, and 22 bytes (i =
    // 5) cut the length at offset 20.
    const ReadError error = texture_error(std::span(bytes).first(4 * i + 2));
    EXPECT_EQ(error.message(), "failed to fill whole buffer");
    EXPECT_THAT(error.contexts(),
                ElementsAre(fmt::format("While parsing field '{}' in Texture", fields[i])));
  }
}

}  // namespace
}  // namespace wendlecrow::dat
