/*
 * Reads a Frame from the cursor, its origin first and then its orientation.
 */
#include "wendlecrow/dat/graphics.hpp"

namespace wendlecrow::dat {

ReadResult<Frame> Frame::read(Cursor& cursor) {
  Frame frame;
  return common::Record(cursor, "Frame")
      .field("origin", frame.origin)
      .field("orientation", frame.orientation)
      .result(std::move(frame));
}

}  // namespace wendlecrow::dat
