// The Frame record: layout, truncation contexts, values kept as stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "wendlecrow/dat/graphics.hpp"
#include "wendlecrow/testing/resource_builders.hpp"

namespace wendlecrow::dat {
namespace {

using ::testing::ElementsAre;
namespace builders = wendlecrow::testing;
using builders::Bytes;

// The seven values all differ, so swapping two components or reading w last would fail the
// comparison.
TEST(FrameTest, OriginThenOrientationWithWFirst) {
  Bytes bytes;
  for (float v : {1.0F, 2.0F, 3.0F, 0.5F, 0.25F, 0.125F, 4.0F}) common::append_le(bytes, v);
  // The extra byte lets the position check catch a read that goes past the seven floats, which
  // take 28 bytes.
  bytes.push_back(0xEE);  // not part of the frame
  Cursor cursor(bytes);
  auto frame = Frame::read(cursor);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, (Frame{{1, 2, 3}, {0.5F, 0.25F, 0.125F, 4.0F}}));
  EXPECT_EQ(cursor.position(), Frame::STORED_SIZE);
}

TEST(FrameTest, NanOriginIsReturnedUnchanged) {
  const float nan = std::nanf("");
  Bytes bytes;
  builders::append_frame(bytes, Frame{{nan, nan, nan}, {1, 0, 0, 0}});
  Cursor cursor(bytes);
  auto frame = Frame::read(cursor);
  ASSERT_TRUE(frame.has_value());
  // NaN never equals itself, so comparing whole frames with == could not pass; each origin
  // component is tested on its own.
  EXPECT_TRUE(std::isnan(frame->origin.x) && std::isnan(frame->origin.y) &&
              std::isnan(frame->origin.z));
  EXPECT_EQ(frame->orientation.w, 1.0F);
}

// Contexts are listed innermost first: the component, then the frame field holding it. The origin
// fills bytes 0 to 11 and the orientation bytes 12 to 27.
TEST(FrameTest, TruncationCarriesTheComponentAndTheFrameContext) {
  struct Case {
    std::size_t available;
    std::vector<std::string> contexts;
  };
  // The lengths sit on or just before component boundaries. With 11 bytes, z lacks its last byte;
  // with 12 the origin is complete and w has nothing; with 20, w and x are read and y fails.
  const Case cases[] = {
      {0, {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame"}},
      {11, {"While parsing field 'z' in Vector3", "While parsing field 'origin' in Frame"}},
      {12, {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame"}},
      {20, {"While parsing field 'y' in Quaternion", "While parsing field 'orientation' in Frame"}},
      {27, {"While parsing field 'z' in Quaternion", "While parsing field 'orientation' in Frame"}},
  };
  for (const Case& c : cases) {
    const Bytes bytes(c.available, 0);
    Cursor cursor(bytes);
    auto frame = Frame::read(cursor);
    ASSERT_FALSE(frame.has_value()) << c.available;
    // The message is the same at every cut, so only the contexts tell where reading stopped.
    EXPECT_EQ(frame.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(frame.error().contexts(), c.contexts) << c.available;
  }
}

}  // namespace
}  // namespace wendlecrow::dat
