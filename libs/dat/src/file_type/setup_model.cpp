/*
 * Decodes a SetupModel and the records nested in it from one byte span. SetupModel::unpack chains
 * steps on a Record over a single cursor; a step holds references to its destination and looks at
 * earlier values only when it runs, so counts and flags read first steer what follows. part_count
 * sizes the per-part lists and also the frame list inside each placement, which does not store it
 * again. Those placement frames bring in hooks, whose payload length depends on their type. The
 * order of the steps is the stored layout, so moving one shifts everything read after it.
 */
#include "wendlecrow/dat/file_type/setup_model.hpp"

#include <fmt/format.h>

namespace wendlecrow::dat {
namespace {

using common::read_list;
using common::read_map;
using common::read_value;
using common::ReadError;
using common::Record;

// Stored sizes, the least bytes one element of a counted list can take.
constexpr std::size_t U32_SIZE = 4;
constexpr std::size_t VECTOR3_SIZE = 12;
constexpr std::size_t SPHERE_SIZE = 16;
// A 12-byte origin, then 4 bytes each for radius and height.
constexpr std::size_t CYL_SPHERE_SIZE = 20;
// The type and argument words. Hooks with an empty payload occupy just these 8 bytes.
constexpr std::size_t HOOK_HEADER_SIZE = 8;

// Payload bytes by hook type; VARIABLE marks type 5.
constexpr std::int8_t VARIABLE = -1;
// Indexed by hook type: type 3 has 28 bytes and type 13 has 40, header and padding not counted.
// Raising MAX_HOOK_TYPE without adding entries here would zero-fill the new slots, and those types
// would be read as having no payload.
constexpr std::array<std::int8_t, MAX_HOOK_TYPE + 1> HOOK_PAYLOAD_SIZES = {
    0, 4, 4, 28, 0, VARIABLE, 4,  16, 12, 16, 12, 16, 8, 40,
    4, 4, 4, 0,  4, 8,        12, 16, 12, 8,  12, 4,  40};

// The steps below run inside the hand-written decoders through Record::then, which adds no
// contexts: only the embedded declared records annotate their failures.

// Reads one value (a scalar or a self-reading record) into `out`.
template <class T>
auto into(T& out) {
  // The step keeps a reference, so `out` must outlive the chain that runs it.
  return [&out](Cursor& cursor) { return read_value(cursor, out); };
}

// Reads every element of a fixed-size array in order.
template <class T, std::size_t N>
auto each(std::array<T, N>& out) {
  return [&out](Cursor& cursor) -> ReadResult<void> {
    for (T& element : out) {
      RETURN_IF_ERROR(read_value(cursor, element));
    }
    return {};
  };
}

// A u32 count, then that many elements.
template <class T>
auto counted_list(std::vector<T>& out, std::size_t min_element_bytes) {
  return [&out, min_element_bytes](Cursor& cursor) -> ReadResult<void> {
    // The count is consumed when the step runs, directly before its elements, and is not kept:
    // afterwards the list's size stands for it.
    ASSIGN_OR_RETURN(auto count, cursor.read<std::uint32_t>());
    return read_list(cursor, count, out, min_element_bytes);
  };
}

// A u32 count, then that many (u32 key, value) pairs.
template <class Map>
auto counted_map(Map& out) {
  return [&out](Cursor& cursor) -> ReadResult<void> {
    ASSIGN_OR_RETURN(auto count, cursor.read<std::uint32_t>());
    return read_map(cursor, count, out);
  };
}

// Appends rather than replaces, so a payload can be built from several calls; a count of 0 adds
// nothing. The bytes are taken before the insert, so a short read leaves `out` as it was.
ReadResult<void> append_taken(Cursor& cursor, std::size_t count, std::vector<std::uint8_t>& out) {
  ASSIGN_OR_RETURN(auto bytes, cursor.take(count));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

// Type 5: one byte and a u16, then a second u16 when the first has its top bit set.
ReadResult<void> read_variable_payload(Cursor& cursor, std::vector<std::uint8_t>& payload) {
  RETURN_IF_ERROR(append_taken(cursor, 3, payload));
  // Offset 1 skips the leading byte and is right only because the payload was empty on entry.
  // Bytes 07 34 80 give 0x8034, whose top bit is set, so two more bytes follow and the payload
  // grows from 3 to 5.
  const auto first = common::load_le<std::uint16_t>(payload.data() + 1);
  if ((first & 0x8000) == 0) return {};
  return append_taken(cursor, 2, payload);
}

ReadResult<void> read_hook_payload(Cursor& cursor, std::uint32_t hook_type,
                                   std::vector<std::uint8_t>& payload) {
  // Must come before the table lookup, which has no bounds check of its own.
  if (hook_type > MAX_HOOK_TYPE) {
    return unexpected(ReadError::custom(
        cursor.position(), fmt::format("Unsupported AnimationHook type: 0x{:08X}", hook_type)));
  }
  // Type 5 has to leave here: its table entry is -1, which the cast below would turn into an
  // enormous size.
  if (hook_type == VARIABLE_HOOK_TYPE) return read_variable_payload(cursor, payload);
  return append_taken(cursor, static_cast<std::size_t>(HOOK_PAYLOAD_SIZES[hook_type]), payload);
}

// The fewest bytes that make the hook, which began at `start`, a multiple of 4 long.
ReadResult<void> read_hook_padding(Cursor& cursor, std::uint64_t start,
                                   std::vector<std::uint8_t>& payload) {
  // Covers the 8-byte header as well as the payload, since `start` was noted before the header was
  // read.
  const std::size_t length = static_cast<std::size_t>(cursor.position() - start);
  // The outer % 4 turns 4 into 0 for a hook that is already aligned. Fixed payloads are all
  // multiples of 4, so only type 5 gets padding: 8 + 3 = 11 takes 1 byte and 8 + 5 = 13 takes 3.
  // These bytes stay at the end of the payload, making it 4 or 8 bytes long.
  return append_taken(cursor, (4 - length % 4) % 4, payload);
}

ReadResult<void> read_placements(Cursor& cursor, std::uint32_t setup_id, std::uint32_t part_count,
                                 std::map<std::uint32_t, PlacementType>& out) {
  // Read as signed so that a negative count can be reported as such instead of looping over a huge
  // unsigned value.
  ASSIGN_OR_RETURN(auto count, cursor.read<std::int32_t>());
  if (count < 0) {
    return unexpected(ReadError::custom(
        cursor.position(),
        fmt::format("SetupModel 0x{:08X} declared negative placement count {}", setup_id, count)));
  }
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint32_t key = 0;
    RETURN_IF_ERROR(read_value(cursor, key));
    // The frame does not store how many parts it covers, so the model's part count is passed down.
    ASSIGN_OR_RETURN(auto frame, AnimationFrame::read(cursor, part_count));
    // When a key repeats, the later placement replaces the earlier one.
    out.insert_or_assign(key, PlacementType{std::move(frame)});
  }
  return {};
}

// Five u32 values; a stored 0 means absent.
ReadResult<void> read_trailing_refs(Cursor& cursor,
                                    std::array<std::optional<std::uint32_t>, 5>& out) {
  // All five are read before `out` is touched, so a short read changes nothing there.
  std::array<std::uint32_t, 5> stored{};
  RETURN_IF_ERROR(each(stored)(cursor));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    out[i] = stored[i] != 0 ? std::optional(stored[i]) : std::nullopt;
  }
  return {};
}

}  // namespace

// Returns nullopt both for types beyond the table and for type 5, whose length depends on its
// data. A result of 0 is a real size, as for type 0.
std::optional<std::size_t> fixed_hook_payload_size(std::uint32_t hook_type) {
  // The range test must stay first: it guards the index in the second test.
  if (hook_type > MAX_HOOK_TYPE || HOOK_PAYLOAD_SIZES[hook_type] == VARIABLE) return std::nullopt;
  return static_cast<std::size_t>(HOOK_PAYLOAD_SIZES[hook_type]);
}

ReadResult<LocationType> LocationType::read(Cursor& cursor) {
  LocationType location;
  return Record(cursor, "LocationType")
      .field("part_id", location.part_id)
      .field("frame", location.frame)
      .result(std::move(location));
}

ReadResult<CylSphere> CylSphere::read(Cursor& cursor) {
  CylSphere cyl;
  return Record(cursor, "CylSphere")
      .field("origin", cyl.origin)
      .field("radius", cyl.radius)
      .field("height", cyl.height)
      .result(std::move(cyl));
}

ReadResult<LightInfo> LightInfo::read(Cursor& cursor) {
  LightInfo light;
  return Record(cursor, "LightInfo")
      .field("viewer_space_location", light.viewer_space_location)
      .field("color", light.color)
      .field("intensity", light.intensity)
      .field("falloff", light.falloff)
      .field("cone_angle", light.cone_angle)
      .result(std::move(light));
}

ReadResult<AnimationHook> AnimationHook::read(Cursor& cursor) {
  // Noted before any field is read, because the padding is worked out from the length of the whole
  // hook.
  const std::uint64_t start = cursor.position();
  AnimationHook hook;
  return Record(cursor, "AnimationHook")
      .then(into(hook.hook_type))
      .then(into(hook.hook_arg))
      .then([&](Cursor& c) { return read_hook_payload(c, hook.hook_type, hook.payload); })
      .then([&](Cursor& c) { return read_hook_padding(c, start, hook.payload); })
      .result(std::move(hook));
}

ReadResult<AnimationFrame> AnimationFrame::read(Cursor& cursor, std::uint32_t part_count) {
  AnimationFrame frame;
  // Stored between the two lists, so it can be read only after the part frames.
  std::uint32_t hook_count = 0;
  return Record(cursor, "AnimationFrame")
      .then([&](Cursor& c) { return read_list(c, part_count, frame.frames, Frame::STORED_SIZE); })
      .then(into(hook_count))
      .then([&](Cursor& c) { return read_list(c, hook_count, frame.hooks, HOOK_HEADER_SIZE); })
      .result(std::move(frame));
}

ReadResult<SetupModel> SetupModel::unpack(std::span<const std::uint8_t> bytes) {
  Cursor cursor(bytes);
  SetupModel model;
  // Not kept in the model; after a successful read it equals the size of part_ids.
  std::uint32_t part_count = 0;
  // Builds the step for a list that is present only when its flag is set. The inner lambda copies
  // `flag` and `element_bytes`, which are gone once this call returns, but refers to the model,
  // the count and the list, because flags and part_count are still unread when the step is built.
  const auto per_part = [&](std::uint32_t flag, auto& out, std::size_t element_bytes) {
    return [&model, &part_count, &list = out, flag, element_bytes](Cursor& c) -> ReadResult<void> {
      // A clear flag consumes no bytes and leaves the list empty.
      if ((model.flags & flag) == 0) return {};
      return read_list(c, part_count, list, element_bytes);
    };
  };
  return Record(cursor, "SetupModel")
      .then(into(model.id))
      .then(into(model.flags))
      .then(into(part_count))
      .then([&](Cursor& c) { return read_list(c, part_count, model.part_ids, U32_SIZE); })
      .then(per_part(SETUP_HAS_PART_WORDS, model.part_words, U32_SIZE))
      .then(per_part(SETUP_HAS_PART_VECTORS, model.part_vectors, VECTOR3_SIZE))
      .then(counted_map(model.locations_a))
      .then(counted_map(model.locations_b))
      .then([&](Cursor& c) { return read_placements(c, model.id, part_count, model.placements); })
      .then(counted_list(model.cyl_spheres, CYL_SPHERE_SIZE))
      .then(counted_list(model.spheres, SPHERE_SIZE))
      .then(each(model.scalars))
      .then(each(model.sphere_pair))
      .then(counted_map(model.lights))
      .then([&](Cursor& c) { return read_trailing_refs(c, model.trailing_refs); })
      .result(std::move(model));
}

}  // namespace wendlecrow::dat
