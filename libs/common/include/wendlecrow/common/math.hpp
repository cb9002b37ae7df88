// Geometry records shared by the resource decoders. Values are kept exactly as stored:
// nothing is normalised, NaN and infinities pass through.
#pragma once

#include "wendlecrow/common/record_reader.hpp"

namespace wendlecrow::common {

// 12 bytes: x, y, z.
struct Vector3 {
  float x = 0, y = 0, z = 0;
  static ReadResult<Vector3> read(Cursor& cursor);
  bool operator==(const Vector3&) const = default;
};

// 16 bytes, the scalar part first: w, x, y, z.
struct Quaternion {
  float w = 0, x = 0, y = 0, z = 0;
  static ReadResult<Quaternion> read(Cursor& cursor);
  bool operator==(const Quaternion&) const = default;
};

// 16 bytes: center, radius.
struct Sphere {
  Vector3 center;
  float radius = 0;
  static ReadResult<Sphere> read(Cursor& cursor);
  bool operator==(const Sphere&) const = default;
};

}  // namespace wendlecrow::common
