/*
 * Decodes geometry records from a cursor, field by field. The order of the chained calls is the
 * order of the stored bytes, so reordering them changes the format. A sphere's center is itself a
 * Vector3 record, so a failure inside it carries the contexts of both records.
 */
#include "wendlecrow/common/math.hpp"

namespace wendlecrow::common {

ReadResult<Vector3> Vector3::read(Cursor& cursor) {
  Vector3 v;
  return Record(cursor, "Vector3")
      .field("x", v.x)
      .field("y", v.y)
      .field("z", v.z)
      .result(std::move(v));
}

ReadResult<Quaternion> Quaternion::read(Cursor& cursor) {
  Quaternion q;
  return Record(cursor, "Quaternion")
      .field("w", q.w)
      .field("x", q.x)
      .field("y", q.y)
      .field("z", q.z)
      .result(std::move(q));
}

ReadResult<Sphere> Sphere::read(Cursor& cursor) {
  Sphere s;
  return Record(cursor, "Sphere")
      .field("center", s.center)
      .field("radius", s.radius)
      .result(std::move(s));
}

}  // namespace wendlecrow::common
