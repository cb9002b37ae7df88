// SetupModel decoding: the layout of every optional part, hook payload sizes and padding, the
// two custom failures, last-write-wins maps, contexts of the embedded records, huge counts.
#include "wendlecrow/dat/file_type/setup_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendlecrow/testing/resource_builders.hpp"

namespace wendlecrow::dat {
namespace {

namespace builders = wendlecrow::testing;
using builders::Bytes;
using common::append_le;
using common::ReadError;

constexpr std::uint32_t SETUP_ID = 0x02000001;
// What follows the part block of the smallest setup: the five counts of locations_a,
// locations_b, placements, cyl_spheres and spheres, 16 bytes of scalars, 32 of sphere_pair, the
// light count and five trailing refs, all zero.
constexpr std::size_t MINIMAL_TAIL = 92;
// Offsets in a setup without parts.
constexpr std::size_t PLACEMENT_COUNT_AT = 20;
// Follows the 12-byte header, five counts (20), the scalars (16) and `sphere_pair` (32). The five
// trailing refs come next, at 84 to 104.
constexpr std::size_t LIGHT_COUNT_AT = 80;

Bytes header(std::uint32_t flags, std::uint32_t part_count) {
  Bytes out;
  append_le(out, SETUP_ID);
  append_le(out, flags);
  append_le(out, part_count);
  return out;
}

void append_zeros(Bytes& out, std::size_t count) { out.resize(out.size() + count, 0); }

SetupModel decode_ok(const Bytes& bytes) {
  auto model = SetupModel::unpack(bytes);
  EXPECT_TRUE(model.has_value()) << model.error().to_string();
  return model ? *model : SetupModel{};
}

// The setup decoder returns the reader's error directly, so there is no variant to unwrap. An
// unexpected success is recorded and gives a default error, which keeps the caller's later checks
// valid.
ReadError decode_error(const Bytes& bytes) {
  auto model = SetupModel::unpack(bytes);
  EXPECT_FALSE(model.has_value());
  return model ? ReadError{} : model.error();
}

// A setup without parts whose one placement (key 9) holds `hooks`.
SetupModel with_hooks(std::vector<AnimationHook> hooks) {
  // Without parts a placement stores no frames, so its hook count directly follows its key:
  // placement count at 20, key at 24, hook count at 28, first hook at 32.
  SetupModel model = builders::setup_with_parts(SETUP_ID, {});
  model.placements[9] = PlacementType{AnimationFrame{{}, std::move(hooks)}};
  return model;
}

TEST(SetupModelTest, SmallestSetupIs104BytesAndDecodesEmpty) {
  Bytes bytes = header(0, 0);
  append_zeros(bytes, MINIMAL_TAIL);
  ASSERT_EQ(bytes.size(), 104U);
  const SetupModel model = decode_ok(bytes);
  EXPECT_EQ(model.id, SETUP_ID);
  EXPECT_EQ(model, SetupModel{.id = SETUP_ID});
  for (const auto& ref : model.trailing_refs) EXPECT_FALSE(ref.has_value());
  // Ties the builder to the hand-written layout, because the tests below mostly take their input
  // from it.
  EXPECT_EQ(builders::setup_model_bytes(builders::setup_with_parts(SETUP_ID, {})), bytes);
}

TEST(SetupModelTest, FlagsSelectThePerPartBlocksWordsFirst) {
  struct Case {
    std::uint32_t flags;
    bool words;
    bool vectors;
  };
  // Bit 0 selects the words and bit 1 the vectors. The last case sets other bits only, which must
  // not add any data.
  const Case cases[] = {
      {0x3, true, true}, {0x2, false, true}, {0x1, true, false}, {0x8000'00FC, false, false}};
  for (const Case& c : cases) {
    Bytes bytes = header(c.flags, 2);
    append_le(bytes, 0x01000010U);
    append_le(bytes, 0x01000011U);
    // Words come before vectors, and both follow the part ids. With both flags set, the opposite
    // order would read 0xAA and 0xBB as floats and fail the comparisons.
    if (c.words) {
      append_le(bytes, 0xAAU);
      append_le(bytes, 0xBBU);
    }
    if (c.vectors) {
      // Six floats make one three-component vector for each of the two parts.
      for (float v : {1.0F, 2.0F, 3.0F, 4.0F, 5.0F, 6.0F}) append_le(bytes, v);
    }
    append_zeros(bytes, MINIMAL_TAIL);
    const SetupModel model = decode_ok(bytes);
    EXPECT_EQ(model.part_ids, (std::vector<std::uint32_t>{0x01000010, 0x01000011}));
    const std::vector<std::uint32_t> words =
        c.words ? std::vector<std::uint32_t>{0xAA, 0xBB} : std::vector<std::uint32_t>{};
    const std::vector<common::Vector3> vectors =
        c.vectors ? std::vector<common::Vector3>{{1, 2, 3}, {4, 5, 6}}
                  : std::vector<common::Vector3>{};
    EXPECT_EQ(model.part_words, words) << c.flags;
    EXPECT_EQ(model.part_vectors, vectors) << c.flags;
  }
}

TEST(SetupModelTest, EveryHookTypeHasItsPayloadSize) {
  struct Case {
    std::uint32_t hook_type;
    std::size_t payload;
  };
  // Payload sizes exclude the 8-byte hook header. Sizes are fixed by type and not stored, so one
  // wrong entry in the decoder shifts everything after that hook.
  const Case cases[] = {{0, 0},   {1, 4},  {2, 4},   {3, 28},  {4, 0},  {6, 4},   {7, 16},
                        {8, 12},  {9, 16}, {10, 12}, {11, 16}, {12, 8}, {13, 40}, {14, 4},
                        {15, 4},  {16, 4}, {17, 0},  {18, 4},  {19, 8}, {20, 12}, {21, 16},
                        {22, 12}, {23, 8}, {24, 12}, {25, 4},  {26, 40}};
  for (const Case& c : cases) {
    // A sentinel hook after the one under test shows where the decoder thinks it ends.
    const SetupModel model = with_hooks({AnimationHook{c.hook_type, 0x1234, Bytes(c.payload, 0x5A)},
                                         builders::hook_of_type(0, 0xABCD)});
    const Bytes bytes = builders::setup_model_bytes(model);
    // The empty setup is 104 bytes; the placement adds its key (4), its hook count (4), the tested
    // hook's header (8) and payload, and the sentinel's bare header (8).
    ASSERT_EQ(bytes.size(), 104 + 4 + 4 + 8 + c.payload + 8);
    EXPECT_EQ(decode_ok(bytes), model) << "hook type " << c.hook_type;
  }
}

TEST(SetupModelTest, VariableHookIsPaddedToFourBytesFromItsStart) {
  struct Case {
    std::uint16_t first;
    Bytes payload;  // lead byte, u16, optional u16, padding
  };
  // Bit 15 of the first u16 says whether a second u16 follows. Counted from the hook's start, 8 +
  // 1 + 2 = 11 bytes are padded to 12, and 8 + 1 + 2 + 2 = 13 to 16, which gives payloads of 4 and
  // 8 bytes. The nonzero padding shows that these bytes are kept as part of the payload.
  const Case cases[] = {
      {0x0001, {0x07, 0x01, 0x00, 0xEE}},
      {0x8001, {0x07, 0x01, 0x80, 0x02, 0x00, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    const SetupModel model = with_hooks(
        {AnimationHook{VARIABLE_HOOK_TYPE, 0, c.payload}, builders::hook_of_type(0, 0xABCD)});
    EXPECT_EQ(decode_ok(builders::setup_model_bytes(model)), model) << c.first;
    // Checks that the builder applies the same padding rule; the bytes themselves are not
    // compared.
    EXPECT_EQ(builders::variable_hook(c.first, 0x0002, 0x07).payload.size(), c.payload.size());
  }
}

TEST(SetupModelTest, UnsupportedHookTypeFailsJustPastItsHeader) {
  struct Case {
    std::uint32_t hook_type;
    const char* message;
  };
  // 27 is the first value past the table of known types, and the other case is the largest a u32
  // can hold.
  const Case cases[] = {{27, "Unsupported AnimationHook type: 0x0000001B"},
                        {0xFFFFFFFF, "Unsupported AnimationHook type: 0xFFFFFFFF"}};
  for (const Case& c : cases) {
    // Placement count at 20, key at 24, hook count at 28, the hook's header at 32 to 40.
    const ReadError error =
        decode_error(builders::setup_model_bytes(with_hooks({AnimationHook{c.hook_type, 0, {}}})));
    EXPECT_EQ(error.kind(), ReadError::Kind::Custom);
    // The whole 8-byte header is consumed before the type is rejected, so the offset is 40 and not
    // 32 or 36.
    EXPECT_EQ(error.offset(), 40U);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_THAT(error.contexts(), ::testing::IsEmpty());
  }
}

TEST(SetupModelTest, NegativePlacementCountFailsJustPastTheCount) {
  struct Case {
    std::int32_t count;
    const char* message;
  };
  // This count is signed. Both values must be turned down by their sign, with the number printed
  // as negative, and not taken for a huge unsigned count that runs out of input.
  const Case cases[] = {
      {-1, "SetupModel 0x02000001 declared negative placement count -1"},
      {INT32_MIN, "SetupModel 0x02000001 declared negative placement count -2147483648"}};
  for (const Case& c : cases) {
    Bytes bytes = builders::setup_model_bytes(builders::setup_with_parts(SETUP_ID, {}));
    builders::patch_le(bytes, PLACEMENT_COUNT_AT, c.count);
    const ReadError error = decode_error(bytes);
    EXPECT_EQ(error.kind(), ReadError::Kind::Custom);
    // The error is raised after the four bytes of the count have been read, hence offset 24.
    EXPECT_EQ(error.offset(), PLACEMENT_COUNT_AT + 4);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_THAT(error.contexts(), ::testing::IsEmpty());
  }
}

TEST(SetupModelTest, EachPlacementHoldsOneFramePerPart) {
  SetupModel model = builders::setup_with_parts(SETUP_ID, {1, 2, 3});
  // The number of frames is not stored in the placement. The decoder takes it from the part count,
  // so a placement must hold exactly as many frames as the setup has parts.
  model.placements[5] = PlacementType{AnimationFrame{
      {builders::frame_at(1, 0, 0), builders::frame_at(2, 0, 0), builders::frame_at(3, 0, 0)}, {}}};
  const Bytes bytes = builders::setup_model_bytes(model);
  // Part ids 12, placement key 4, three frames 84, hook count 4.
  ASSERT_EQ(bytes.size(), 104U + 12 + 4 + 84 + 4);
  EXPECT_EQ(decode_ok(bytes), model);
}

TEST(SetupModelTest, EveryOptionalPartRoundTrips) {
  // The part count sets the length of the id list and of each placement's frames, so none, one and
  // several are tried.
  for (std::size_t parts : {0, 1, 3}) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < parts; ++i)
      ids.push_back(0x01000100 + static_cast<std::uint32_t>(i));
    const SetupModel model = builders::full_setup_model(SETUP_ID, ids);
    EXPECT_EQ(decode_ok(builders::setup_model_bytes(model)), model) << parts;
  }
}

TEST(SetupModelTest, StoredZeroTrailingRefsAreAbsent) {
  Bytes bytes = builders::setup_model_bytes(builders::setup_with_parts(SETUP_ID, {}));
  const std::uint32_t stored[] = {0, 0x01000005, 0, 0, 7};
  // The refs start right after the light count at 80, so slot i is at 84 + 4i and the last one
  // ends the resource at 104.
  for (std::size_t i = 0; i < 5; ++i) builders::patch_le(bytes, 84 + 4 * i, stored[i]);
  const SetupModel model = decode_ok(bytes);
  // Absent slots keep their place: 7 stays in the fifth slot and is not moved up.
  EXPECT_EQ(model.trailing_refs, (std::array<std::optional<std::uint32_t>, 5>{
                                     std::nullopt, 0x01000005, std::nullopt, std::nullopt, 7}));
}

TEST(SetupModelTest, AKeyStoredTwiceKeepsTheLaterValue) {
  const LightInfo first{builders::frame_at(1, 0, 0), 1, 1, 1, 1};
  const LightInfo second{builders::frame_at(2, 0, 0), 2, 2, 2, 2};
  SetupModel lights = builders::setup_with_parts(SETUP_ID, {});
  lights.lights = {{5, first}, {6, second}};
  Bytes bytes = builders::setup_model_bytes(lights);
  // Skips the light count (4), the first key (4) and the first light, whose 44 bytes are a 28-byte
  // frame and four 4-byte fields. That lands on the second key at 132 and turns 6 into 5.
  builders::patch_le(bytes, LIGHT_COUNT_AT + 4 + 4 + 44, std::uint32_t{5});
  EXPECT_EQ(decode_ok(bytes).lights, (std::map<std::uint32_t, LightInfo>{{5, second}}));

  // Placements use their own loop; an empty frame set is just its hook count.
  SetupModel placements = builders::setup_with_parts(SETUP_ID, {});
  const PlacementType later{AnimationFrame{{}, {builders::hook_of_type(4)}}};
  placements.placements = {{1, PlacementType{}}, {2, later}};
  bytes = builders::setup_model_bytes(placements);
  // Skips the placement count, the first key and the hook count that makes up the first placement,
  // so offset 32 is the second key, which changes from 2 to 1.
  builders::patch_le(bytes, PLACEMENT_COUNT_AT + 4 + 4 + 4, std::uint32_t{1});
  EXPECT_EQ(decode_ok(bytes).placements, (std::map<std::uint32_t, PlacementType>{{1, later}}));
}

TEST(SetupModelTest, TrailingBytesAreIgnoredButEveryShortPrefixFails) {
  // Uses a setup with its optional parts filled in, so the cuts below land in many kinds of
  // record.
  const Bytes bytes =
      builders::setup_model_bytes(builders::full_setup_model(SETUP_ID, {0x01000001, 0x01000002}));
  Bytes longer = bytes;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(decode_ok(longer), decode_ok(bytes));
  // Tries each length from zero to one byte short. The message must be the same throughout: a cut
  // may not be accepted, nor turn into one of the custom failures.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    auto model = SetupModel::unpack(std::span(bytes).first(length));
    ASSERT_FALSE(model.has_value()) << length;
    EXPECT_EQ(model.error().message(), "failed to fill whole buffer") << length;
  }
}

TEST(SetupModelTest, EmbeddedRecordsNameTheFailingField) {
  SetupModel location = builders::setup_with_parts(SETUP_ID, {});
  location.locations_a[1] = LocationType{0x11, builders::frame_at(1, 2, 3)};
  SetupModel cyl = builders::setup_with_parts(SETUP_ID, {});
  cyl.cyl_spheres = {CylSphere{{1, 2, 3}, 4, 5}};
  SetupModel sphere = builders::setup_with_parts(SETUP_ID, {});
  sphere.spheres = {common::Sphere{{1, 2, 3}, 4}};
  SetupModel light = builders::setup_with_parts(SETUP_ID, {});
  light.lights[1] = LightInfo{builders::frame_at(1, 2, 3), 1, 2, 3, 4};
  // With one part, the id takes bytes 12 to 16 and pushes what follows back by 4. That puts this
  // placement's key at 28 and its frame at 32, and explains the added 4 in the cuts for `plain`.
  SetupModel placement = builders::setup_with_parts(SETUP_ID, {0x01000001});
  placement.placements[1] = PlacementType{AnimationFrame{{builders::frame_at(1, 2, 3)}, {}}};
  const SetupModel plain = builders::setup_with_parts(SETUP_ID, {0x01000001});

  struct Case {
    const char* name;
    const SetupModel& model;
    std::size_t cut;
    // Lists contexts from the innermost record outwards and ends at the embedded record, as
    // `SetupModel` itself adds none. A cut in the part ids or trailing refs therefore expects an
    // empty list.
    std::vector<std::string> contexts;
  };
  const Case cases[] = {
      // Location count 12, key 16, part_id 20, frame 24..52.
      {"location part_id", location, 22, {"While parsing field 'part_id' in LocationType"}},
      {"location frame",
       location,
       42,
       {"While parsing field 'x' in Quaternion", "While parsing field 'orientation' in Frame",
        "While parsing field 'frame' in LocationType"}},
      // CylSphere at 28: origin, radius at 40, height at 44.
      {"cyl origin",
       cyl,
       30,
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in CylSphere"}},
      {"cyl radius", cyl, 41, {"While parsing field 'radius' in CylSphere"}},
      {"cyl height", cyl, 46, {"While parsing field 'height' in CylSphere"}},
      // Sphere at 32, radius at 44.
      {"sphere radius", sphere, 46, {"While parsing field 'radius' in Sphere"}},
      // sphere_pair at 48; the second sphere's center y at 68.
      {"sphere pair",
       plain,
       4 + 70,
       {"While parsing field 'y' in Vector3", "While parsing field 'center' in Sphere"}},
      // Light at 88: frame, then color 116, intensity 120, falloff 124, cone_angle 128.
      {"light frame",
       light,
       90,
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame",
        "While parsing field 'viewer_space_location' in LightInfo"}},
      {"light color", light, 117, {"While parsing field 'color' in LightInfo"}},
      {"light intensity", light, 121, {"While parsing field 'intensity' in LightInfo"}},
      {"light falloff", light, 125, {"While parsing field 'falloff' in LightInfo"}},
      {"light cone_angle", light, 130, {"While parsing field 'cone_angle' in LightInfo"}},
      // The hand-written parts add nothing: a placement frame keeps only the Frame's contexts.
      {"placement frame",
       placement,
       34,
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame"}},
      {"part ids", plain, 14, {}},
      {"trailing refs", plain, 4 + 100, {}},
  };
  for (const Case& c : cases) {
    const Bytes bytes = builders::setup_model_bytes(c.model);
    // The iterator range below is valid only up to the buffer's size, and a cut at the full size
    // would not fail at all.
    ASSERT_LT(c.cut, bytes.size()) << c.name;
    const ReadError error = decode_error(Bytes(bytes.begin(), bytes.begin() + c.cut));
    EXPECT_EQ(error.message(), "failed to fill whole buffer") << c.name;
    EXPECT_EQ(error.contexts(), c.contexts) << c.name;
  }
}

TEST(SetupModelTest, HugeDeclaredCountsFailWithoutReserving) {
  const SetupModel plain = builders::setup_with_parts(SETUP_ID, {});
  const SetupModel hooks = with_hooks({});
  struct Case {
    const char* name;
    const SetupModel& model;
    std::size_t count_at;
    // Placements get 0x7FFFFFFF, the largest positive value, because their count is signed and
    // 0xFFFFFFFF would hit the negative-count failure instead of running out of input.
    std::uint32_t count;
  };
  const Case cases[] = {
      {"parts", plain, 8, 0xFFFFFFFF},        {"locations_a", plain, 12, 0xFFFFFFFF},
      {"locations_b", plain, 16, 0xFFFFFFFF}, {"placements", plain, 20, 0x7FFFFFFF},
      {"cyl_spheres", plain, 24, 0xFFFFFFFF}, {"spheres", plain, 28, 0xFFFFFFFF},
      {"lights", plain, 80, 0xFFFFFFFF},      {"hooks", hooks, 28, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    Bytes bytes = builders::setup_model_bytes(c.model);
    builders::patch_le(bytes, c.count_at, c.count);
    // The same message as for a plain truncation is expected: the decoder must find out that the
    // data is missing by reading, not by trying to allocate the declared number of elements.
    EXPECT_EQ(decode_error(bytes).message(), "failed to fill whole buffer") << c.name;
  }
  // With parts and both per-part flags, a huge part count meets three lists in turn.
  Bytes flagged = header(SETUP_HAS_PART_WORDS | SETUP_HAS_PART_VECTORS, 0xFFFFFFFF);
  // 4096 bytes hold only 1024 part ids, so some elements decode before the input runs out.
  append_zeros(flagged, 4096);
  EXPECT_EQ(decode_error(flagged).message(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace wendlecrow::dat
