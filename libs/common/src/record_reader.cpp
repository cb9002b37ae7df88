#include "wendlecrow/common/record_reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace wendlecrow::common {

ReadError ReadError::io(IoError error) {
  ReadError out;
  out.kind_ = Kind::Io;
  out.io_ = error;
  return out;
}

ReadError ReadError::custom(std::uint64_t offset, std::string message) {
  ReadError out;
  out.kind_ = Kind::Custom;
  out.offset_ = offset;
  out.message_ = std::move(message);
  return out;
}

ReadError ReadError::assertion(std::uint64_t offset, std::string message) {
  ReadError out;
  out.kind_ = Kind::Assertion;
  out.offset_ = offset;
  out.message_ = std::move(message);
  return out;
}

ReadError& ReadError::with_context(std::string_view field, std::string_view record) {
  contexts_.push_back(fmt::format("While parsing field '{}' in {}", field, record));
  return *this;
}

std::string ReadError::message() const { return kind_ == Kind::Io ? io_.message() : message_; }

// Renders as "<failure>", then " (<context>; <context>...)" when there are contexts:
//   failed to fill whole buffer (While parsing field 'y' in Quaternion; While parsing ...)
//   custom error at 0x1C: SetupModel 0x02000001 declared negative placement count -1
std::string ReadError::to_string() const {
  std::string out;
  switch (kind_) {
    case Kind::Io:
      out = io_.message();
      break;
    case Kind::Custom:
      out = fmt::format("custom error at 0x{:X}: {}", offset_, message_);
      break;
    case Kind::Assertion:
      out = fmt::format("assertion failed at 0x{:X}: {}", offset_, message_);
      break;
  }
  if (!contexts_.empty()) out += fmt::format(" ({})", fmt::join(contexts_, "; "));
  return out;
}

std::string ReadError::debug() const { return to_string(); }

}  // namespace wendlecrow::common
