// Frame: a position and a rotation, the placement record shared by setup models and landblock
// info. One definition serves both: the layout and the failure contexts are the same.
#pragma once

#include "wendlecrow/common/math.hpp"
#include "wendlecrow/common/record_reader.hpp"

namespace wendlecrow::dat {

using common::Cursor;
using common::ReadResult;

// 28 bytes: origin (Vector3), then orientation (Quaternion, w first).
struct Frame {
  static constexpr std::size_t STORED_SIZE = 28;

  common::Vector3 origin{};
  common::Quaternion orientation{};

  static ReadResult<Frame> read(Cursor& cursor);
  bool operator==(const Frame&) const = default;
};

}  // namespace wendlecrow::dat
