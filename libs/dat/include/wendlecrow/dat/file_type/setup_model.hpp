// SetupModel: the resource that assembles a model from parts (resource ids with top byte 0x02).
// The model walk needs only `part_ids`, but every field is decoded because its size decides where
// the next one begins.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "wendlecrow/common/math.hpp"
#include "wendlecrow/dat/graphics.hpp"

namespace wendlecrow::dat {

// 32 bytes: part_id, frame.
struct LocationType {
  std::uint32_t part_id = 0;
  Frame frame{};

  static ReadResult<LocationType> read(Cursor& cursor);
  bool operator==(const LocationType&) const = default;
};

// 20 bytes: origin, radius, height.
struct CylSphere {
  common::Vector3 origin{};
  float radius = 0;
  float height = 0;

  static ReadResult<CylSphere> read(Cursor& cursor);
  bool operator==(const CylSphere&) const = default;
};

// 44 bytes: viewer_space_location, then four 4-byte values nothing in the system interprets.
struct LightInfo {
  Frame viewer_space_location{};
  std::uint32_t color = 0;
  float intensity = 0;
  float falloff = 0;
  float cone_angle = 0;

  static ReadResult<LightInfo> read(Cursor& cursor);
  bool operator==(const LightInfo&) const = default;
};

// Highest hook type the decoder knows the payload size of.
inline constexpr std::uint32_t MAX_HOOK_TYPE = 26;
// The hook type whose payload is 3 or 5 bytes (a byte, a u16, a second u16 when the first has
// bit 0x8000 set).
inline constexpr std::uint32_t VARIABLE_HOOK_TYPE = 5;

// The fixed payload size of a hook type; absent for type 5 and for unsupported types.
std::optional<std::size_t> fixed_hook_payload_size(std::uint32_t hook_type);

// 8-byte header (hook_type, hook_arg), then the type's payload and the padding that makes the
// hook a multiple of 4 bytes long, both kept verbatim in `payload`.
struct AnimationHook {
  std::uint32_t hook_type = 0;
  std::uint32_t hook_arg = 0;
  std::vector<std::uint8_t> payload{};

  // Hand-written: adds no contexts. Fails on a type above MAX_HOOK_TYPE.
  static ReadResult<AnimationHook> read(Cursor& cursor);
  bool operator==(const AnimationHook&) const = default;
};

// One frame per part of the enclosing setup, then a u32 hook count and the hooks.
struct AnimationFrame {
  std::vector<Frame> frames{};
  std::vector<AnimationHook> hooks{};

  // Hand-written: adds no contexts. `part_count` is the enclosing setup's part count.
  static ReadResult<AnimationFrame> read(Cursor& cursor, std::uint32_t part_count);
  bool operator==(const AnimationFrame&) const = default;
};

// The value type of `SetupModel::placements`.
struct PlacementType {
  AnimationFrame anim_frame{};
  bool operator==(const PlacementType&) const = default;
};

// Flag bits that select the optional per-part lists.
inline constexpr std::uint32_t SETUP_HAS_PART_WORDS = 0x1;
inline constexpr std::uint32_t SETUP_HAS_PART_VECTORS = 0x2;

struct SetupModel {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> part_ids{};
  std::vector<std::uint32_t> part_words{};      // only with SETUP_HAS_PART_WORDS
  std::vector<common::Vector3> part_vectors{};  // only with SETUP_HAS_PART_VECTORS
  std::map<std::uint32_t, LocationType> locations_a{};
  std::map<std::uint32_t, LocationType> locations_b{};
  std::map<std::uint32_t, PlacementType> placements{};
  std::vector<CylSphere> cyl_spheres{};
  std::vector<common::Sphere> spheres{};
  std::array<std::uint32_t, 4> scalars{};
  std::array<common::Sphere, 2> sphere_pair{};
  std::map<std::uint32_t, LightInfo> lights{};
  std::array<std::optional<std::uint32_t>, 5> trailing_refs{};  // a stored 0 is absent

  // Hand-written: the integers it reads itself add no contexts; embedded records add theirs.
  // Map keys stored twice keep the later value.
  static ReadResult<SetupModel> unpack(std::span<const std::uint8_t> bytes);
  bool operator==(const SetupModel&) const = default;
};

}  // namespace wendlecrow::dat
