// An operating-system I/O failure as the rest of the code base passes it around:
// either an errno value or one of the two short-transfer conditions of exact reads and writes.
#pragma once

#include <string>

namespace wendlecrow::common {

struct IoError {
  enum class Kind {
    Os,             // `code` holds the errno value
    UnexpectedEof,  // an exact read reached the end of the data
    WriteZero,      // a write accepted no bytes
  };

  Kind kind = Kind::Os;
  int code = 0;
  // Replaces the standard text of an UnexpectedEof failure (e.g. "not enough bytes in reader").
  const char* detail = nullptr;

  static IoError from_errno(int errno_value) { return {Kind::Os, errno_value}; }
  static IoError last_os_error();
  static IoError unexpected_eof(const char* detail = nullptr) {
    return {Kind::UnexpectedEof, 0, detail};
  }
  static IoError write_zero() { return {Kind::WriteZero, 0}; }

  // "No such file or directory (os error 2)", "failed to fill whole buffer",
  // "failed to write whole buffer".
  std::string message() const;
  // Kind(...) form for error debug renderings.
  std::string debug() const;
};

// The operating system's description of an errno value followed by " (os error N)".
std::string os_error_text(int errno_value);

}  // namespace wendlecrow::common
