/*
 * Checks how a record is decoded from bytes through a chain of named fields, and how a failure
 * along the way is reported. One byte image, cut to a chosen length, is fed through a sample
 * record to cover success, an absent optional field and truncation. The other cases cover error
 * text, a list count larger than its input, and LEB128 coding.
 */
#include "wendlecrow/common/record_reader.hpp"

#include <gtest/gtest.h>

#include "wendlecrow/common/math.hpp"

namespace wendlecrow::common {
namespace {

// A nested record as the decoders declare them: two scalars around an embedded Sphere.
struct Probe {
  std::uint16_t tag = 0;
  Sphere bounds;
  std::int32_t weight = 0;
  std::optional<std::uint32_t> extra;

  static ReadResult<Probe> read(Cursor& cursor) {
    Probe p;
    // Each call in the chain completes before the next call's arguments are evaluated, so p.tag
    // already holds the decoded value when the condition for extra is computed. The tag must
    // therefore stay ahead of extra.
    return Record(cursor, "Probe")
        .field("tag", p.tag)
        .field("bounds", p.bounds)
        .field("weight", p.weight)
        .field_if((p.tag & 1) != 0, "extra", p.extra)
        .result(std::move(p));
  }
};

// The full image is 26 bytes: tag at 0, four floats from 2, weight at 18, extra at 22. Extra is
// written whatever the tag says, so a record without it needs keep = 22.
std::vector<std::uint8_t> probe_bytes(std::uint16_t tag, std::size_t keep) {
  std::vector<std::uint8_t> out;
  append_le<std::uint16_t>(out, tag);
  for (float f : {1.0f, 2.0f, 3.0f, 4.0f}) append_le(out, f);
  append_le<std::int32_t>(out, -7);
  append_le<std::uint32_t>(out, 0xDEADBEEF);
  out.resize(keep);
  return out;
}

TEST(RecordReader, ReadsFieldsInDeclaredOrderLittleEndian) {
  const auto bytes = probe_bytes(1, 26);
  Cursor cursor(bytes);
  auto probe = Probe::read(cursor);
  ASSERT_TRUE(probe) << probe.error().to_string();
  EXPECT_EQ(probe->tag, 1);
  EXPECT_EQ(probe->bounds.center.y, 2.0f);
  EXPECT_EQ(probe->bounds.radius, 4.0f);
  EXPECT_EQ(probe->weight, -7);
  EXPECT_EQ(probe->extra, 0xDEADBEEFu);
  EXPECT_EQ(cursor.position(), 26u);
}

TEST(RecordReader, ConditionalFieldIsNotReadWhenAbsent) {
  const auto bytes = probe_bytes(2, 22);
  Cursor cursor(bytes);
  auto probe = Probe::read(cursor);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->extra.has_value());
  EXPECT_EQ(cursor.position(), 22u);
}

TEST(RecordReader, FailureCarriesContextsInnermostFirst) {
  struct Case {
    std::size_t keep;
    std::vector<std::string> contexts;
  };
  // The odd tag makes all 26 bytes necessary, so each length ends inside one field. With 8 bytes,
  // tag takes 0 to 1 and x takes 2 to 5, leaving half of y, hence the Vector3, Sphere and Probe
  // contexts.
  const Case cases[] = {
      {1, {"While parsing field 'tag' in Probe"}},
      {8,
       {"While parsing field 'y' in Vector3", "While parsing field 'center' in Sphere",
        "While parsing field 'bounds' in Probe"}},
      {16, {"While parsing field 'radius' in Sphere", "While parsing field 'bounds' in Probe"}},
      {20, {"While parsing field 'weight' in Probe"}},
      {25, {"While parsing field 'extra' in Probe"}},
  };
  for (const auto& c : cases) {
    const auto bytes = probe_bytes(1, c.keep);
    Cursor cursor(bytes);
    auto probe = Probe::read(cursor);
    ASSERT_FALSE(probe) << c.keep;
    EXPECT_EQ(probe.error().kind(), ReadError::Kind::Io);
    EXPECT_EQ(probe.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(probe.error().contexts(), c.contexts) << c.keep;
  }
}

TEST(RecordReader, RendersFailureAndContextsOnOneLine) {
  auto error = ReadError::custom(0x1C, "bad value");
  error.with_context("f", "Inner").with_context("g", "Outer");
  EXPECT_EQ(error.to_string(),
            "custom error at 0x1C: bad value (While parsing field 'f' in Inner; While parsing "
            "field 'g' in Outer)");
  EXPECT_EQ(ReadError::assertion(24, "count out of range").to_string(),
            "assertion failed at 0x18: count out of range");
}

TEST(RecordReader, ListReservationIsBoundedByRemainingBytes) {
  // Eight bytes hold two 32-bit values, so the claimed count must not size the allocation. Both
  // values read before the failure stay in the list.
  const std::vector<std::uint8_t> bytes(8, 0);
  Cursor cursor(bytes);
  std::vector<std::uint32_t> values;
  auto read = read_list(cursor, 0xFFFFFFFFu, values);
  ASSERT_FALSE(read);
  EXPECT_LE(values.capacity(), 2u);
  EXPECT_EQ(values.size(), 2u);
}

TEST(ByteOrder, Leb128RoundTripsAndRejectsTruncation) {
  const std::pair<std::uint64_t, std::vector<std::uint8_t>> cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {0x0E000002, {0x82, 0x80, 0x80, 0x70}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& [value, encoded] : cases) {
    std::vector<std::uint8_t> out;
    append_leb128(out, value);
    EXPECT_EQ(out, encoded) << value;
    std::span<const std::uint8_t> in(out);
    EXPECT_EQ(take_leb128(in), value);
    EXPECT_TRUE(in.empty());
    // Each cut leaves either no bytes or a last byte whose continuation bit is set, so no value
    // can be complete.
    for (std::size_t cut = 0; cut < out.size(); ++cut) {
      std::span<const std::uint8_t> prefix(out.data(), cut);
      EXPECT_FALSE(take_leb128(prefix).has_value()) << value << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace wendlecrow::common
