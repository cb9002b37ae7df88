// The model walk over an in-memory source: the depth rule, insert-before-fetch, setup parts,
// the surface chain down to palettes, absorbed failures; and the graphics object surface list.
#include "wendlecrow/dat/walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "wendlecrow/testing/resource_builders.hpp"

namespace wendlecrow::dat {
namespace {

namespace builders = wendlecrow::testing;
using builders::Bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ids = std::set<std::uint32_t>;

// Serves `eor/portal` resources from a map and records every fetch.
class MapSource {
 public:
  // Replaces bytes already stored under the id, which lets a test start from textured_model() and
  // swap a single link.
  void put(std::uint32_t id, Bytes bytes) { files_[id] = std::move(bytes); }

  // The id is recorded before either check, so fetched() also lists requests that fail.
  expected<std::vector<std::uint8_t>, DatError> get_file_by_key(ResourceKey key) const {
    fetched_.push_back(key.file_id);
    if (key.namespace_ != "eor/portal") return unexpected(DatError::other("wrong namespace"));
    const auto found = files_.find(key.file_id);
    if (found == files_.end()) return unexpected(DatError(dat_error::NotFound{key.file_id}));
    return found->second;
  }

  const std::vector<std::uint32_t>& fetched() const { return fetched_; }

 private:
  std::map<std::uint32_t, Bytes> files_;
  // Mutable because get_file_by_key is const and some tests hand the walk a const source.
  mutable std::vector<std::uint32_t> fetched_;
};
static_assert(ResourceSource<MapSource>);

// The ids of a keep set, which must all be in the walk's namespace.
Ids ids_of(const KeepSet& keep) {
  // The set drops the namespace, so an id kept under two namespaces would merge into one; the
  // expectation in the loop exposes that.
  Ids ids;
  for (const KeepKey& key : keep) {
    EXPECT_EQ(key.namespace_, "eor/portal");
    ids.insert(key.file_id);
  }
  return ids;
}

// The top byte of an id gives its kind: 0x01 graphics object, 0x02 setup, 0x04 palette, 0x05
// surface texture, 0x06 texture, 0x08 surface. Ids made up for a test need the right top byte to
// be walked.
constexpr std::uint32_t GFX = 0x01000001;
constexpr std::uint32_t GFX_2 = 0x01000002;
constexpr std::uint32_t SETUP = 0x02000001;
constexpr std::uint32_t SETUP_2 = 0x02000002;
constexpr std::uint32_t SURFACE = 0x08000001;
constexpr std::uint32_t SURFACE_2 = 0x08000002;
constexpr std::uint32_t SURFACE_TEXTURE = 0x05000001;
constexpr std::uint32_t TEXTURE_1 = 0x06000001;
constexpr std::uint32_t TEXTURE_2 = 0x06000002;
constexpr std::uint32_t TEXTURE_3 = 0x06000003;
constexpr std::uint32_t SURFACE_PALETTE = 0x04000001;
constexpr std::uint32_t TEXTURE_PALETTE = 0x04000002;

void put_gfx(MapSource& source, std::uint32_t id, std::vector<std::uint32_t> surfaces) {
  source.put(id, builders::gfx_obj_bytes({.id = id, .surface_ids = std::move(surfaces)}));
}

void put_setup(MapSource& source, std::uint32_t id, std::vector<std::uint32_t> parts) {
  source.put(id, builders::setup_model_bytes(builders::full_setup_model(id, std::move(parts))));
}

// A graphics object with one textured surface whose chain reaches a paletted texture.
MapSource textured_model() {
  // The chain runs GFX, SURFACE, SURFACE_TEXTURE, TEXTURE_1. SURFACE_PALETTE hangs off the surface
  // and TEXTURE_PALETTE off the texture, so a result shows which link supplied which palette.
  MapSource source;
  put_gfx(source, GFX, {SURFACE});
  source.put(SURFACE,
             builders::surface_bytes(builders::textured_surface(SURFACE_TEXTURE, SURFACE_PALETTE)));
  source.put(SURFACE_TEXTURE, builders::surface_texture_bytes(
                                  builders::surface_texture_of(SURFACE_TEXTURE, {TEXTURE_1})));
  source.put(TEXTURE_1,
             builders::texture_bytes(builders::texture_of(TEXTURE_1, 0x65, TEXTURE_PALETTE)));
  return source;
}

TEST(WalkModelTest, DepthFiveAddsNothingAndDepthFourWalksTheWholeChain) {
  const MapSource source = textured_model();
  KeepSet keep;
  // At depth 5 the id is refused before it is inserted or fetched, which is why the same keep set
  // can serve the next call.
  walk_model(source, GFX, keep, 5);
  EXPECT_TRUE(keep.empty());
  EXPECT_THAT(source.fetched(), IsEmpty());

  // Depth 4 still reaches the texture's palette: following surfaces and textures uses up no depth.
  walk_model(source, GFX, keep, 4);
  EXPECT_EQ(ids_of(keep),
            (Ids{GFX, SURFACE, SURFACE_PALETTE, SURFACE_TEXTURE, TEXTURE_1, TEXTURE_PALETTE}));
  // Palettes are collected, never fetched.
  EXPECT_THAT(source.fetched(), ElementsAre(GFX, SURFACE, SURFACE_TEXTURE, TEXTURE_1));
}

TEST(WalkModelTest, MissingOrUndecodableStartIdIsCollectedAlone) {
  MapSource source;
  source.put(SETUP_2, Bytes(50, 0xFF));  // ends long before a setup does
  source.put(GFX_2, Bytes{1, 2, 3});     // too short for a surface count
  // SETUP and GFX have no bytes, while SETUP_2 and GFX_2 have bytes that don't decode. Each id is
  // inserted before its fetch, so it stays in the keep set either way, and walk_model reports no
  // failure.
  for (std::uint32_t id : {SETUP, GFX, SETUP_2, GFX_2}) {
    KeepSet keep;
    walk_model(source, id, keep, 0);
    EXPECT_EQ(ids_of(keep), Ids{id}) << std::hex << id;
  }
}

TEST(WalkModelTest, AKeptStartIdAddsAndFetchesNothing) {
  const MapSource source = textured_model();
  KeepSet keep;
  // The keep set doubles as the visited set. An id inserted beforehand stops the walk at once, so
  // its children are not added either.
  keep_insert(keep, "eor/portal", GFX);
  walk_model(source, GFX, keep, 0);
  EXPECT_EQ(ids_of(keep), Ids{GFX});
  EXPECT_THAT(source.fetched(), IsEmpty());
}

TEST(WalkModelTest, SetupPartsAreWalkedDepthFirstAndOnlyOnce) {
  MapSource source = textured_model();
  // GFX is listed twice but fetched once. Its whole chain down to TEXTURE_1 is fetched before
  // SETUP_2, which shows that a part is finished before the next one starts.
  put_setup(source, SETUP, {GFX, GFX, SETUP_2});
  put_setup(source, SETUP_2, {GFX_2});
  put_gfx(source, GFX_2, {});
  KeepSet keep;
  walk_model(source, SETUP, keep, 0);
  EXPECT_EQ(ids_of(keep), (Ids{SETUP, GFX, SURFACE, SURFACE_PALETTE, SURFACE_TEXTURE, TEXTURE_1,
                               TEXTURE_PALETTE, SETUP_2, GFX_2}));
  EXPECT_THAT(source.fetched(),
              ElementsAre(SETUP, GFX, SURFACE, SURFACE_TEXTURE, TEXTURE_1, SETUP_2, GFX_2));
}

TEST(WalkModelTest, SetupsDeeperThanFourLevelsKeepTheirPartsOut) {
  // SETUP + 0 holds SETUP + 1, ... holds SETUP + 5, which holds GFX.
  MapSource source = textured_model();
  // Starting at depth 0, SETUP + k is met at depth k, so SETUP + 4 is the last one accepted and
  // SETUP + 5, at depth 5, is refused along with the GFX below it.
  for (std::uint32_t level = 0; level < 5; ++level)
    put_setup(source, SETUP + level, {SETUP + level + 1});
  put_setup(source, SETUP + 5, {GFX});
  KeepSet keep;
  walk_model(source, SETUP, keep, 0);
  EXPECT_EQ(ids_of(keep), (Ids{SETUP, SETUP + 1, SETUP + 2, SETUP + 3, SETUP + 4}));
  // The setup at depth 4 is still decoded: its part is refused, not left unread.
  EXPECT_EQ(source.fetched().back(), SETUP + 4);

  // Met first at depth 4 and collected there, a setup is not walked again from depth 0.
  walk_model(source, SETUP + 4, keep, 0);
  // The keep set stores no depth, so what a series of walks collects can depend on their order:
  // starting with SETUP + 4 on an empty set would have reached SETUP + 5.
  EXPECT_FALSE(keep_contains(keep, "eor/portal", SETUP + 5));
}

TEST(WalkModelTest, SurfaceChainFollowsTheLastTextureOnly) {
  MapSource source;
  // SURFACE is coloured and so ends its chain at itself. SURFACE_2 has palette id 0, which adds no
  // key to the keep set.
  put_gfx(source, GFX, {SURFACE, SURFACE_2});
  source.put(SURFACE, builders::surface_bytes(builders::coloured_surface(0xFF00FF00)));
  source.put(SURFACE_2, builders::surface_bytes(builders::textured_surface(SURFACE_TEXTURE, 0)));
  source.put(SURFACE_TEXTURE, builders::surface_texture_bytes(builders::surface_texture_of(
                                  SURFACE_TEXTURE, {TEXTURE_1, TEXTURE_2, TEXTURE_3})));
  // These two textures carry a palette id of their own, so a walk that visited them would show
  // 0x04000099 in the result as well as their ids.
  for (std::uint32_t id : {TEXTURE_1, TEXTURE_2}) {
    source.put(id, builders::texture_bytes(builders::texture_of(id, 0x65, 0x04000099)));
  }
  source.put(TEXTURE_3,
             builders::texture_bytes(builders::texture_of(TEXTURE_3, 0x29, TEXTURE_PALETTE)));
  KeepSet keep;
  walk_model(source, GFX, keep, 0);
  EXPECT_EQ(ids_of(keep),
            (Ids{GFX, SURFACE, SURFACE_2, SURFACE_TEXTURE, TEXTURE_3, TEXTURE_PALETTE}));
  EXPECT_THAT(source.fetched(), ElementsAre(GFX, SURFACE, SURFACE_2, SURFACE_TEXTURE, TEXTURE_3));
}

TEST(WalkModelTest, KeptSurfaceTextureStillAddsTheSurfacePalette) {
  MapSource source = textured_model();
  // Both surfaces share one surface texture. The second finds it already kept and doesn't fetch it
  // again, so the surface's own palette has to be added whether or not the surface texture is new.
  put_gfx(source, GFX, {SURFACE, SURFACE_2});
  source.put(SURFACE_2,
             builders::surface_bytes(builders::textured_surface(SURFACE_TEXTURE, 0x04000077)));
  KeepSet keep;
  walk_model(source, GFX, keep, 0);
  EXPECT_TRUE(keep_contains(keep, "eor/portal", 0x04000077));
  EXPECT_THAT(source.fetched(), ElementsAre(GFX, SURFACE, SURFACE_TEXTURE, TEXTURE_1, SURFACE_2));
}

TEST(WalkModelTest, TexturesWithoutPaletteFormatsAddNoPalette) {
  MapSource source = textured_model();
  // Format 0x14 carries no palette id, so TEXTURE_PALETTE drops out, while SURFACE_PALETTE stays
  // because it comes from the surface.
  source.put(TEXTURE_1, builders::texture_bytes(builders::texture_of(TEXTURE_1, 0x14)));
  KeepSet keep;
  walk_model(source, GFX, keep, 0);
  EXPECT_EQ(ids_of(keep), (Ids{GFX, SURFACE, SURFACE_PALETTE, SURFACE_TEXTURE, TEXTURE_1}));
}

TEST(WalkModelTest, AFailingLinkEndsOnlyItsOwnSurface) {
  // Surface ids tried in order: missing, undecodable surface, surface texture with a negative
  // count, texture with a negative length, then a good chain.
  MapSource source = textured_model();
  const std::uint32_t missing = 0x08000010, bad_surface = 0x08000011, bad_st_surface = 0x08000012,
                      bad_tex_surface = 0x08000013, bad_st = 0x05000012, bad_tex_st = 0x05000013,
                      bad_tex = 0x06000013;
  // The good surface is last, so it is reached only if none of the four failures before it ends
  // the loop over the surfaces.
  put_gfx(source, GFX, {missing, bad_surface, bad_st_surface, bad_tex_surface, SURFACE});
  // The type word 2 selects texture refs, but a single byte of the first ref follows.
  source.put(bad_surface, Bytes{2, 0, 0, 0, 1});
  source.put(bad_st_surface, builders::surface_bytes(builders::textured_surface(bad_st)));
  Bytes negative_count = builders::surface_texture_bytes(builders::surface_texture_of(bad_st, {}));
  // Offset 9 is the texture count.
  builders::patch_le(negative_count, 9, std::int32_t{-1});
  source.put(bad_st, negative_count);
  source.put(bad_tex_surface, builders::surface_bytes(builders::textured_surface(bad_tex_st)));
  source.put(bad_tex_st,
             builders::surface_texture_bytes(builders::surface_texture_of(bad_tex_st, {bad_tex})));
  Bytes negative_length = builders::texture_bytes(builders::texture_of(bad_tex, 0x65, 0x04000050));
  // Offset 20 is the data length. The decode fails there, so palette 0x04000050 must not appear in
  // the result.
  builders::patch_le(negative_length, 20, std::int32_t{-1});
  source.put(bad_tex, negative_length);

  KeepSet keep;
  walk_model(source, GFX, keep, 0);
  // The failing ids are kept too, down to the link that failed: bad_tex is present although its
  // bytes don't decode.
  EXPECT_EQ(ids_of(keep),
            (Ids{GFX, missing, bad_surface, bad_st_surface, bad_st, bad_tex_surface, bad_tex_st,
                 bad_tex, SURFACE, SURFACE_PALETTE, SURFACE_TEXTURE, TEXTURE_1, TEXTURE_PALETTE}));
}

TEST(WalkModelTest, OtherKindsAreCollectedOnly) {
  // Even when the bytes would decode as a setup, only the top byte decides.
  MapSource source = textured_model();
  for (std::uint32_t id : {0x0E000002U, 0x04000010U}) {
    // Valid setup bytes are stored under ids of another kind. If the content were consulted, GFX
    // would be walked and show up in the keep set.
    put_setup(source, id, {GFX});
    KeepSet keep;
    walk_model(source, id, keep, 0);
    EXPECT_EQ(ids_of(keep), Ids{id});
  }
}

TEST(KeepSetTest, KeysDifferByNamespaceAndId) {
  KeepSet keep;
  // keep_insert returns true only when the key is new; an id repeated under another namespace is a
  // separate key.
  EXPECT_TRUE(keep_insert(keep, "eor/portal", 7));
  EXPECT_FALSE(keep_insert(keep, "eor/portal", 7));
  EXPECT_TRUE(keep_insert(keep, "eor/cell", 7));
  EXPECT_TRUE(keep_insert(keep, "eor/portal", 8));
  EXPECT_TRUE(keep_contains(keep, "eor/cell", 7));
  EXPECT_FALSE(keep_contains(keep, "eor/local", 7));
  EXPECT_FALSE(keep_contains(keep, "eor/portal", 9));
  // Three distinct keys were inserted; the repeated insert and the failed lookups added none.
  EXPECT_EQ(keep.size(), 3U);
  EXPECT_TRUE(keep.contains(KeepKey{"eor/portal", 8}));
}

std::optional<std::vector<std::uint32_t>> surfaces_of(Bytes count_and_ids) {
  // Filled by index: g++ 12 reports a false array-bounds warning for inserting an empty range.
  Bytes bytes(8 + count_and_ids.size(), 0xEE);
  // The count begins at offset 8, so a case supplies only the bytes from there on and the eight
  // before it are filler.
  for (std::size_t i = 0; i < count_and_ids.size(); ++i) bytes[8 + i] = count_and_ids[i];
  return read_gfx_obj_surfaces(bytes);
}

TEST(GfxObjSurfacesTest, PackedCountForms) {
  using List = std::vector<std::uint32_t>;
  struct Case {
    const char* name;
    Bytes from_offset_8;
    std::optional<List> expected;
  };
  // The top bits of the first byte select the width. Clear top bit: one byte, up to 127. Bits 10:
  // two bytes, high part first, so 0x81 0x00 is 256. Bits 11: four bytes, where the first two give
  // the high half, high byte first, and the last two give the low half, low byte first, so C1 02
  // 04 03 is 0x01020304. A list shorter than its count gives no value, not the ids that were
  // there.
  const Case cases[] = {
      {"no count", {}, std::nullopt},
      {"zero", {0x00}, List{}},
      {"one byte", {0x02, 1, 0, 0, 0, 2, 0, 0, 0}, List{1, 2}},
      {"partial list", {0x03, 1, 0, 0, 0, 2, 0, 0, 0}, std::nullopt},
      {"two bytes cut", {0x81}, std::nullopt},
      {"two bytes", {0x80, 0x01, 9, 0, 0, 0}, List{9}},
      {"two bytes high", {0x81, 0x00}, std::nullopt},  // 256 ids announced, none there
      {"four bytes cut", {0xC0, 0x00, 0x01}, std::nullopt},
      {"four bytes", {0xC0, 0x00, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12}, List{0x12345678}},
      {"four bytes order", {0xC1, 0x02, 0x04, 0x03}, std::nullopt},  // 0x01020304 ids
  };
  for (const Case& c : cases) EXPECT_EQ(surfaces_of(c.from_offset_8), c.expected) << c.name;
  EXPECT_EQ(read_gfx_obj_surfaces(Bytes(8, 0)), std::nullopt);
}

TEST(GfxObjSurfacesTest, EveryCountWidthRoundTrips) {
  for (unsigned width : {1U, 2U, 4U}) {
    // 127 is the largest count that fits the one-byte form, so every count here can be written in
    // all three widths. A small count in a wide form must read back the same.
    for (std::uint32_t count : {0U, 3U, 127U}) {
      std::vector<std::uint32_t> ids;
      for (std::uint32_t i = 0; i < count; ++i) ids.push_back(0x08000000 + i);
      const Bytes bytes = builders::gfx_obj_bytes({.surface_ids = ids, .count_bytes = width});
      // Eight leading bytes, the count, then four bytes per id: 127 ids with a two-byte count make
      // 8 + 2 + 508 = 518.
      EXPECT_EQ(bytes.size(), 8 + width + 4 * count);
      EXPECT_EQ(read_gfx_obj_surfaces(bytes), ids) << width << " " << count;
    }
  }
  // Wider counts than one byte holds pick the 2- and 4-byte forms by themselves.
  for (std::uint32_t count : {0x80U, 0x3FFFU, 0x4000U}) {
    // The counts sit on the borders between forms: 0x80 is the first too large for one byte,
    // 0x3FFF the last that fits the 14 bits of the two-byte form, and 0x4000 the first that needs
    // four.
    const Bytes bytes =
        builders::gfx_obj_bytes({.surface_ids = std::vector<std::uint32_t>(count, 5)});
    EXPECT_EQ(read_gfx_obj_surfaces(bytes)->size(), count);
  }
}

}  // namespace
}  // namespace wendlecrow::dat
