// Layouts and failure contexts of the geometry records.
#include "wendlecrow/common/math.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace wendlecrow::common {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// Builds the stored form of the values, little-endian and in the given order.
Bytes floats(std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) append_le(out, v);
  return out;
}

TEST(Vector3Test, ReadsXYZInOrderAndAdvances12Bytes) {
  // 00 00 80 3F is 1.0 in little-endian form. The final 0xAA belongs to no field: the position of
  // 12 below shows that it was left unread.
  const Bytes bytes = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00,
                       0x40, 0x00, 0x00, 0x40, 0x40, 0xAA};
  Cursor cursor(bytes);
  auto v = Vector3::read(cursor);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (Vector3{1.0F, 2.0F, 3.0F}));
  EXPECT_EQ(cursor.position(), 12U);
}

TEST(QuaternionTest, ScalarPartIsStoredFirst) {
  // Only the first four bytes are non-zero, so the 1.0 shows up in whichever component is read
  // first.
  Bytes bytes = {0x00, 0x00, 0x80, 0x3F};
  bytes.resize(16, 0);
  Cursor cursor(bytes);
  auto q = Quaternion::read(cursor);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->w, 1.0F);
  EXPECT_EQ(q->x, 0.0F);
  EXPECT_EQ(q->y, 0.0F);
  EXPECT_EQ(q->z, 0.0F);
  EXPECT_EQ(cursor.position(), 16U);
}

TEST(SphereTest, ReadsCenterThenRadiusUnchanged) {
  const Bytes bytes = floats({1, 2, 3, -4});
  Cursor cursor(bytes);
  auto s = Sphere::read(cursor);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (Sphere{{1, 2, 3}, -4}));  // a negative radius is kept
  EXPECT_EQ(cursor.position(), 16U);
}

// The reader does not validate numbers. NaN is unequal to itself, so it is checked with isnan,
// while the infinities can be compared directly.
TEST(GeometryTest, NonFiniteValuesPassThrough) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  const Bytes bytes = floats({nan, inf, -inf, nan});
  Cursor cursor(bytes);
  auto q = Quaternion::read(cursor);
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(std::isnan(q->w));
  EXPECT_EQ(q->x, inf);
  EXPECT_EQ(q->y, -inf);
  EXPECT_TRUE(std::isnan(q->z));
}

// Reads `T` from `available` bytes and returns the failure's contexts.
template <class T>
std::vector<std::string> contexts_when_cut(std::size_t available) {
  const Bytes bytes(available, 0);
  Cursor cursor(bytes);
  auto read = T::read(cursor);
  EXPECT_FALSE(read.has_value()) << available;
  // The expectation above records a failure but does not stop the function, so this keeps error()
  // from being called on a successful read.
  if (read) return {};
  EXPECT_EQ(read.error().kind(), ReadError::Kind::Io);
  // The message stays the plain I/O text; the field names are kept apart in the contexts.
  EXPECT_EQ(read.error().message(), "failed to fill whole buffer");
  return read.error().contexts();
}

TEST(GeometryTest, TruncationNamesTheFailingFieldInnermostFirst) {
  EXPECT_THAT(contexts_when_cut<Vector3>(0), ElementsAre("While parsing field 'x' in Vector3"));
  // Seven bytes hold all of x and three of the four bytes of y, so y is the field that fails.
  EXPECT_THAT(contexts_when_cut<Vector3>(7), ElementsAre("While parsing field 'y' in Vector3"));
  EXPECT_THAT(contexts_when_cut<Vector3>(11), ElementsAre("While parsing field 'z' in Vector3"));
  EXPECT_THAT(contexts_when_cut<Quaternion>(3),
              ElementsAre("While parsing field 'w' in Quaternion"));
  // Four bytes end exactly after w, so x fails with nothing left to read.
  EXPECT_THAT(contexts_when_cut<Quaternion>(4),
              ElementsAre("While parsing field 'x' in Quaternion"));
  EXPECT_THAT(contexts_when_cut<Quaternion>(8),
              ElementsAre("While parsing field 'y' in Quaternion"));
  EXPECT_THAT(contexts_when_cut<Quaternion>(15),
              ElementsAre("While parsing field 'z' in Quaternion"));
  // With five bytes the center's x is complete and its y is cut. The inner record adds its context
  // first and the sphere adds its own on the way out.
  EXPECT_THAT(contexts_when_cut<Sphere>(5), ElementsAre("While parsing field 'y' in Vector3",
                                                        "While parsing field 'center' in Sphere"));
  // The center takes 12 of the 14 bytes, leaving two for the radius. The Vector3 was read in full,
  // so only the sphere's context appears.
  EXPECT_THAT(contexts_when_cut<Sphere>(14), ElementsAre("While parsing field 'radius' in Sphere"));
}

}  // namespace
}  // namespace wendlecrow::common
