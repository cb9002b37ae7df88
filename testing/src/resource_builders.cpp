/*
 * Builds binary resources for tests: one group of functions fills the dat structs with sample
 * values, and the functions ending in `_bytes` write such structs out field by field. The small
 * append helpers each write one nested part and are combined by the larger ones, so the order of
 * calls is the layout of the output. Counts come from the containers, but flags, masks and type
 * fields are written as given, so whoever fills a struct must keep them in step with its contents.
 */
#include "wendlecrow/testing/resource_builders.hpp"

#include <cassert>

namespace wendlecrow::testing {
namespace {

using common::append_le;

void append_vector3(Bytes& out, const common::Vector3& v) {
  append_le(out, v.x);
  append_le(out, v.y);
  append_le(out, v.z);
}

// The output order w, x, y, z is set by these calls, not by the struct's layout.
void append_quaternion(Bytes& out, const common::Quaternion& q) {
  append_le(out, q.w);
  append_le(out, q.x);
  append_le(out, q.y);
  append_le(out, q.z);
}

void append_sphere(Bytes& out, const common::Sphere& s) {
  append_vector3(out, s.center);
  append_le(out, s.radius);
}

// Writes the size as 32 bits whatever the container's own size type is; places that need a 16-bit
// count cast it themselves.
template <class T>
void append_u32_count(Bytes& out, const T& container) {
  append_le(out, static_cast<std::uint32_t>(container.size()));
}

// --- setup model parts ---

void append_location(Bytes& out, const dat::LocationType& location) {
  append_le(out, location.part_id);
  append_frame(out, location.frame);
}

void append_cyl_sphere(Bytes& out, const dat::CylSphere& cyl) {
  append_vector3(out, cyl.origin);
  append_le(out, cyl.radius);
  append_le(out, cyl.height);
}

void append_light(Bytes& out, const dat::LightInfo& light) {
  append_frame(out, light.viewer_space_location);
  append_le(out, light.color);
  append_le(out, light.intensity);
  append_le(out, light.falloff);
  append_le(out, light.cone_angle);
}

// No length is written for the payload, so its size, padding included, must already be what a
// reader derives from the hook type and the payload's own content.
void append_hook(Bytes& out, const dat::AnimationHook& hook) {
  append_le(out, hook.hook_type);
  append_le(out, hook.hook_arg);
  common::append_bytes(out, hook.payload);
}

// Only the hooks get a count. The number of frames has to be known from elsewhere;
// full_setup_model() supplies one frame per part.
void append_animation_frame(Bytes& out, const dat::AnimationFrame& frame) {
  for (const dat::Frame& f : frame.frames) append_frame(out, f);
  append_u32_count(out, frame.hooks);
  for (const dat::AnimationHook& hook : frame.hooks) append_hook(out, hook);
}

// A u32 count, then each (u32 key, value) pair through `append_value`.
template <class Map, class F>
void append_keyed(Bytes& out, const Map& map, F append_value) {
  append_u32_count(out, map);
  for (const auto& [key, value] : map) {
    append_le(out, key);
    append_value(out, value);
  }
}

// --- landblock parts ---

void append_portal(Bytes& out, const dat::PortalInternal& portal) {
  append_le(out, portal.flags);
  append_le(out, portal.other_cell_id);
  append_le(out, portal.other_portal_id);
  append_le(out, static_cast<std::uint16_t>(portal.stab_list.size()));
  for (std::uint16_t stab : portal.stab_list) append_le(out, stab);
  // An odd list gets a zero entry so that it fills a multiple of 4 bytes: three entries take 6 + 2
  // = 8 bytes, while the count above stays 3.
  if (portal.stab_list.size() % 2 != 0) append_le(out, std::uint16_t{0});
}

void append_building(Bytes& out, const dat::BuildInfo& building) {
  append_le(out, building.model_id);
  append_frame(out, building.frame);
  append_le(out, building.num_leaves);
  append_u32_count(out, building.portals);
  for (const dat::PortalInternal& portal : building.portals) append_portal(out, portal);
}

// The bucket size is the caller's choice and is not checked against the number of entries.
void append_restrictions(Bytes& out, const dat::RestrictionTable& table,
                         std::uint16_t bucket_size) {
  append_le(out, static_cast<std::uint16_t>(table.tables.size()));
  append_le(out, bucket_size);
  for (const auto& [key, value] : table.tables) {
    append_le(out, key);
    append_le(out, value);
  }
}

// The smallest packed-count width that holds `count`.
unsigned packed_width(std::uint32_t count) {
  // The top bits of the first byte mark the width, which leaves 7 bits for the count in one byte
  // and 14 in two: 0x7F still takes one byte, 0x80 takes two.
  if (count < 0x80) return 1;
  if (count < 0x4000) return 2;
  return 4;
}

// The width may be larger than the count needs, which gives a longer encoding of the same number;
// the asserts reject only counts that do not fit.
void append_packed_count(Bytes& out, std::uint32_t count, unsigned width) {
  switch (width) {
    case 1:
      assert(count < 0x80);
      out.push_back(static_cast<std::uint8_t>(count));
      return;
    case 2:
      assert(count < 0x4000);
      // High byte first, with the top two bits set to 10: 300 (0x12C) becomes 0x81, 0x2C.
      out.push_back(static_cast<std::uint8_t>(0x80 | (count >> 8)));
      out.push_back(static_cast<std::uint8_t>(count));
      return;
    default:
      assert(width == 4 && count < 0x40000000);
      // The top two bits are 11, followed by the remaining high bits, but the low 16 bits go out
      // low byte first: 0x12345 becomes 0xC0, 0x01, 0x45, 0x23.
      out.push_back(static_cast<std::uint8_t>(0xC0 | (count >> 24)));
      out.push_back(static_cast<std::uint8_t>(count >> 16));
      append_le(out, static_cast<std::uint16_t>(count));
      return;
  }
}

common::Sphere sphere_of(float x, float radius) { return {{x, 0, 0}, radius}; }

}  // namespace

void append_frame(Bytes& out, const dat::Frame& frame) {
  append_vector3(out, frame.origin);
  append_quaternion(out, frame.orientation);
}

dat::Frame frame_at(float x, float y, float z) { return {{x, y, z}, {1, 0, 0, 0}}; }

// --- setup models ---

Bytes setup_model_bytes(const dat::SetupModel& model) {
  Bytes out;
  append_le(out, model.id);
  append_le(out, model.flags);
  append_u32_count(out, model.part_ids);
  for (std::uint32_t part : model.part_ids) append_le(out, part);
  // Neither optional array has a count of its own, so each should hold one entry per part id.
  // Entries present without their flag are not written.
  if (model.flags & dat::SETUP_HAS_PART_WORDS) {
    for (std::uint32_t word : model.part_words) append_le(out, word);
  }
  if (model.flags & dat::SETUP_HAS_PART_VECTORS) {
    for (const common::Vector3& v : model.part_vectors) append_vector3(out, v);
  }
  append_keyed(out, model.locations_a, append_location);
  append_keyed(out, model.locations_b, append_location);
  append_keyed(out, model.placements, [](Bytes& o, const dat::PlacementType& placement) {
    append_animation_frame(o, placement.anim_frame);
  });
  append_u32_count(out, model.cyl_spheres);
  for (const dat::CylSphere& cyl : model.cyl_spheres) append_cyl_sphere(out, cyl);
  append_u32_count(out, model.spheres);
  for (const common::Sphere& s : model.spheres) append_sphere(out, s);
  // No count precedes the scalars, the sphere pair or the trailing references, so a reader must
  // know how many to expect.
  for (std::uint32_t scalar : model.scalars) append_le(out, scalar);
  for (const common::Sphere& s : model.sphere_pair) append_sphere(out, s);
  append_keyed(out, model.lights, append_light);
  // A missing reference is written as 0, so the bytes cannot tell it from a reference whose value
  // is 0.
  for (const auto& ref : model.trailing_refs) append_le(out, ref.value_or(0));
  return out;
}

// The type must have a fixed payload size, which the assert checks; the payload is that many zero
// bytes.
dat::AnimationHook hook_of_type(std::uint32_t hook_type, std::uint32_t hook_arg) {
  const auto size = dat::fixed_hook_payload_size(hook_type);
  assert(size.has_value());
  return {hook_type, hook_arg, Bytes(size.value_or(0), 0)};
}

dat::AnimationHook variable_hook(std::uint16_t first, std::uint16_t second, std::uint8_t lead) {
  dat::AnimationHook hook{dat::VARIABLE_HOOK_TYPE, 0, {lead}};
  append_le(hook.payload, first);
  // The top bit of `first` announces a second word. With 0x8001, 0x0203 and lead 9 the payload is
  // 09 01 80 03 02, padded to 8 bytes; with 0x0001 it is 3 bytes, padded to 4.
  if (first & 0x8000) append_le(hook.payload, second);
  // The 8-byte header keeps the hook 4-aligned, so the payload alone is padded.
  hook.payload.resize((hook.payload.size() + 3) / 4 * 4, 0);
  return hook;
}

dat::SetupModel setup_with_parts(std::uint32_t id, std::vector<std::uint32_t> part_ids) {
  return {.id = id, .part_ids = std::move(part_ids)};
}

// Sets both optional-array flags and fills the lists, so that writing the model takes each branch
// of setup_model_bytes().
dat::SetupModel full_setup_model(std::uint32_t id, std::vector<std::uint32_t> part_ids) {
  dat::SetupModel model = setup_with_parts(id, std::move(part_ids));
  const std::size_t n = model.part_ids.size();
  model.flags = dat::SETUP_HAS_PART_WORDS | dat::SETUP_HAS_PART_VECTORS;
  for (std::size_t i = 0; i < n; ++i) {
    const auto f = static_cast<float>(i);
    // One word and one vector per part, as the flags require, with values that depend on the index
    // so that swapped entries show: part 1 gets 0x101 and (1, 2, 3).
    model.part_words.push_back(static_cast<std::uint32_t>(0x100 + i));
    model.part_vectors.push_back({f, f + 1, f + 2});
  }
  model.locations_a = {{1, {0x11, frame_at(1, 2, 3)}}, {7, {0x17, frame_at(4, 5, 6)}}};
  model.locations_b = {{2, {0x22, frame_at(-1, -2, -3)}}};
  dat::AnimationFrame every_hook{std::vector<dat::Frame>(n, frame_at(0, 0, 1)), {}};
  // Covers each type from 0 up to and including MAX_HOOK_TYPE. Fixed-size hooks carry ten times
  // their type as argument, and the variable one uses its long form, with the top bit of the first
  // word set.
  for (std::uint32_t type = 0; type <= dat::MAX_HOOK_TYPE; ++type) {
    every_hook.hooks.push_back(type == dat::VARIABLE_HOOK_TYPE ? variable_hook(0x8001, 0x0203, 9)
                                                               : hook_of_type(type, type * 10));
  }
  // Uses the short form of the variable hook and puts another hook behind it, so a reader that
  // gets the padding wrong misreads what follows.
  dat::AnimationFrame short_hook{std::vector<dat::Frame>(n, frame_at(2, 0, 0)),
                                 {variable_hook(0x0001, 0, 4), hook_of_type(0)}};
  model.placements = {{0, {every_hook}}, {3, {short_hook}}};
  model.cyl_spheres = {{{1, 1, 1}, 0.5F, 2.0F}};
  model.spheres = {sphere_of(1, 2), sphere_of(3, 4)};
  model.scalars = {1, 2, 3, 4};
  model.sphere_pair = {sphere_of(5, 6), sphere_of(7, 8)};
  model.lights = {{1, {frame_at(0, 1, 0), 0xFFFFFFFF, 1.5F, 2.5F, 0.25F}},
                  {4, {frame_at(0, 0, 2), 0xFF00FF00, 1.0F, 3.0F, 0.5F}}};
  // Written out, these become 0, 0x01000005, 0, 0 and 7.
  model.trailing_refs = {std::nullopt, 0x01000005, std::nullopt, std::nullopt, 7};
  return model;
}

// --- landblock info ---

Bytes landblock_info_bytes(const dat::LandblockInfo& info, std::uint16_t bucket_size) {
  Bytes out;
  append_le(out, info.id);
  append_le(out, info.num_cells);
  append_u32_count(out, info.objects);
  for (const dat::Stab& stab : info.objects) {
    append_le(out, stab.id);
    append_frame(out, stab.frame);
  }
  // The building count is 16 bits wide, unlike the 32-bit object count above.
  append_le(out, static_cast<std::uint16_t>(info.buildings.size()));
  append_le(out, info.pack_mask);
  for (const dat::BuildInfo& building : info.buildings) append_building(out, building);
  // Presence alone decides whether the table is written; pack_mask went out as given and is not
  // derived from it.
  if (info.restriction_tables) append_restrictions(out, *info.restriction_tables, bucket_size);
  return out;
}

// --- graphics objects ---

Bytes gfx_obj_bytes(const GfxObjSpec& object) {
  Bytes out;
  append_le(out, object.id);
  append_le(out, std::uint32_t{0});
  const auto count = static_cast<std::uint32_t>(object.surface_ids.size());
  // A count_bytes of 0 picks the shortest form, while 1, 2 or 4 forces that width: three surfaces
  // with count_bytes 2 give 0x80, 0x03.
  append_packed_count(out, count,
                      object.count_bytes == 0 ? packed_width(count) : object.count_bytes);
  for (std::uint32_t id : object.surface_ids) append_le(out, id);
  return out;
}

// --- surfaces and textures ---

Bytes surface_bytes(const dat::Surface& surface) {
  Bytes out;
  append_le(out, surface.surface_type);
  // Writes either two ids or one colour word, with the ids winning if both are set. Nothing in the
  // output marks the choice, so surface_type has to agree with it.
  if (surface.texture_refs) {
    append_le(out, surface.texture_refs->orig_texture_id);
    append_le(out, surface.texture_refs->orig_palette_id);
  } else {
    append_le(out, surface.color_value.value_or(0));
  }
  append_le(out, surface.translucency);
  append_le(out, surface.luminosity);
  append_le(out, surface.diffuse);
  return out;
}

Bytes surface_texture_bytes(const dat::SurfaceTexture& surface_texture) {
  Bytes out;
  append_le(out, surface_texture.id);
  append_le(out, surface_texture.unknown_int);
  append_le(out, surface_texture.unknown_byte);
  append_u32_count(out, surface_texture.textures);
  for (std::uint32_t id : surface_texture.textures) append_le(out, id);
  return out;
}

Bytes texture_bytes(const dat::Texture& texture) {
  Bytes out;
  append_le(out, texture.id);
  append_le(out, texture._unknown);
  append_le(out, texture.width);
  append_le(out, texture.height);
  append_le(out, texture.format_raw);
  // The length is that of source_data itself; it is not worked out from width, height or format.
  append_u32_count(out, texture.source_data);
  common::append_bytes(out, texture.source_data);
  // The palette id comes last and without a marker, so its presence has to follow from the format,
  // as texture_of() arranges.
  if (texture.default_palette_id) append_le(out, *texture.default_palette_id);
  return out;
}

// Leaves texture_refs unset, so surface_bytes() writes the single colour word.
dat::Surface coloured_surface(std::uint32_t color_value) {
  return {.surface_type = 0x1, .color_value = color_value, .translucency = 0.5F};
}

// Sets texture_refs, so surface_bytes() writes the two ids in place of a colour.
dat::Surface textured_surface(std::uint32_t surface_texture_id, std::uint32_t palette_id) {
  return {.surface_type = 0x2,
          .texture_refs = dat::TextureRefs{surface_texture_id, palette_id},
          .luminosity = 1.0F};
}

dat::SurfaceTexture surface_texture_of(std::uint32_t id, std::vector<std::uint32_t> textures) {
  return {.id = id, .unknown_int = 2, .unknown_byte = 1, .textures = std::move(textures)};
}

dat::Texture texture_of(std::uint32_t id, std::uint32_t format_raw,
                        std::uint32_t default_palette_id) {
  dat::Texture texture{.id = id, .width = 2, .height = 2, .format_raw = format_raw};
  texture.source_data = {1, 2, 3, 4};
  // The given palette id is dropped for formats without a palette, since texture_bytes() would
  // otherwise append a word that does not belong to them.
  if (dat::texture_format_has_palette(format_raw)) texture.default_palette_id = default_palette_id;
  return texture;
}

}  // namespace wendlecrow::testing
