// Test support: the bytes of game resources (setup models, landblock info, graphics objects,
// surfaces, surface textures, textures), for tests, fuzzer seeds and the sample-world generator.
//
// The encoders take the decoded record types, so a fixture is written as a value with designated
// initialisers and `unpack(encode(x)) == x` for every consistent x. Counts are written from the
// list sizes; malformed fixtures patch the bytes afterwards (`patch_le`) or cut them short.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/common/math.hpp"
#include "wendlecrow/dat/file_type/setup_model.hpp"
#include "wendlecrow/dat/file_type/surface.hpp"
#include "wendlecrow/dat/file_type/surface_texture.hpp"
#include "wendlecrow/dat/file_type/texture.hpp"
#include "wendlecrow/dat/graphics.hpp"
#include "wendlecrow/dat/landblock.hpp"

namespace wendlecrow::testing {

using Bytes = std::vector<std::uint8_t>;

// A frame (origin, then orientation), appended in its stored layout.
void append_frame(Bytes& out, const dat::Frame& frame);

// Overwrites sizeof(T) bytes at `offset` (which must lie inside `bytes`) with `value`.
template <common::Scalar T>
void patch_le(Bytes& bytes, std::size_t offset, T value) {
  common::store_le(bytes.data() + offset, value);
}

// --- Setup models ------------------------------------------------------------------------------

// Writes the per-part lists as their flags select (part_words with 0x1, part_vectors with 0x2),
// maps in key order, absent trailing refs as 0. Hook payloads are written verbatim.
Bytes setup_model_bytes(const dat::SetupModel& model);

// A hook whose payload is the zero bytes its type takes (types 0 to 26 except 5).
dat::AnimationHook hook_of_type(std::uint32_t hook_type, std::uint32_t hook_arg = 0);
// A type-5 hook: a byte, the u16 `first`, `second` only when `first` has bit 0x8000, and the
// padding to a multiple of 4.
dat::AnimationHook variable_hook(std::uint16_t first, std::uint16_t second = 0,
                                 std::uint8_t lead = 0);

// A setup with the given parts and nothing else.
dat::SetupModel setup_with_parts(std::uint32_t id, std::vector<std::uint32_t> part_ids);
// A setup using every optional part of the layout: both per-part lists, both location maps,
// two placements (the first with one hook of every type), cylinder spheres, spheres, scalars,
// lights and trailing refs with absent entries.
dat::SetupModel full_setup_model(std::uint32_t id, std::vector<std::uint32_t> part_ids);

// --- Landblock info ----------------------------------------------------------------------------

// Counts from the list sizes; 2 zero alignment bytes after every odd-length stab list; the
// restriction table whenever it is present (set `pack_mask` bit 0x1 to make it readable), with
// `_bucket_size` `bucket_size`.
Bytes landblock_info_bytes(const dat::LandblockInfo& info, std::uint16_t bucket_size = 0);

// A frame at (x, y, z) with the identity rotation.
dat::Frame frame_at(float x, float y, float z);

// --- Graphics objects --------------------------------------------------------------------------

struct GfxObjSpec {
  std::uint32_t id = 0x01000000;
  std::vector<std::uint32_t> surface_ids;
  // Width of the packed surface count: 1, 2 or 4 bytes; 0 picks the smallest that holds it.
  unsigned count_bytes = 0;
};

// The id and a zero word, the packed surface count at offset 8, then the surface ids.
Bytes gfx_obj_bytes(const GfxObjSpec& object);

// --- Surfaces and textures ---------------------------------------------------------------------

// texture_refs when present, otherwise color_value (0 when absent), then the three values.
Bytes surface_bytes(const dat::Surface& surface);
Bytes surface_texture_bytes(const dat::SurfaceTexture& surface_texture);
// The length from source_data; the palette id whenever present, whatever the format.
Bytes texture_bytes(const dat::Texture& texture);

dat::Surface coloured_surface(std::uint32_t color_value);
dat::Surface textured_surface(std::uint32_t surface_texture_id, std::uint32_t palette_id = 0);
dat::SurfaceTexture surface_texture_of(std::uint32_t id, std::vector<std::uint32_t> textures);
// A 2 by 2 texture of the given format; the palette id is set only for the two formats that
// carry one.
dat::Texture texture_of(std::uint32_t id, std::uint32_t format_raw,
                        std::uint32_t default_palette_id = 0);

}  // namespace wendlecrow::testing
