/*
 * Turns I/O failures into text, either for people or in a structured debug form. Errors from the
 * system carry an errno value, and the other kinds use fixed wording.
 */
#include "wendlecrow/common/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace wendlecrow::common {

// Reads errno at the moment of the call, so it must come right after the failed call, before
// anything else can overwrite it.
IoError IoError::last_os_error() { return from_errno(errno); }

std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  // For errno 2 this gives "No such file or directory (os error 2)" in the default locale.
  return fmt::format("{} (os error {})", text, errno_value);
}

std::string IoError::message() const {
  switch (kind) {
    case Kind::UnexpectedEof:
      return detail != nullptr ? detail : "failed to fill whole buffer";
    case Kind::WriteZero:
      return "failed to write whole buffer";
    case Kind::Os:
      break;
  }
  return os_error_text(code);
}

std::string IoError::debug() const {
  switch (kind) {
    case Kind::UnexpectedEof:
      return "Kind(UnexpectedEof)";
    case Kind::WriteZero:
      return "Kind(WriteZero)";
    case Kind::Os:
      break;
  }
  // Doubled braces print as single ones: code 2 gives "Os { code: 2 }".
  return fmt::format("Os {{ code: {} }}", code);
}

}  // namespace wendlecrow::common
