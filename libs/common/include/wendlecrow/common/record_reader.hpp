// The binary record reader: a cursor over an in-memory byte buffer, little-endian fields read in
// declared order, and failures annotated with the field and record they happened in.
//
// A record's layout is declared one field per line, in stored order:
//
//   Vector3 v;
//   return Record(cursor, "Vector3").field("x", v.x).field("y", v.y).field("z", v.z).result(v);
//
// The first failing field stops the record; the failure gets the context
// "While parsing field 'x' in Vector3", and each enclosing record appends its own,
// so the context list runs from the innermost field outwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/io_error.hpp"

namespace wendlecrow::common {

class ReadError {
 public:
  enum class Kind {
    Io,         // the source failed; in-memory sources only run out of bytes
    Custom,     // a decoder refused a value, at `offset`
    Assertion,  // a declared condition on a value failed, at `offset`
  };

  ReadError() = default;
  static ReadError io(IoError error);
  static ReadError unexpected_eof() { return io(IoError::unexpected_eof()); }
  static ReadError custom(std::uint64_t offset, std::string message);
  static ReadError assertion(std::uint64_t offset, std::string message);

  // Appends "While parsing field '{field}' in {record}".
  ReadError& with_context(std::string_view field, std::string_view record);

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }
  std::uint64_t offset() const { return offset_; }
  // The failure's own text (without contexts): the I/O text or the custom/assertion message.
  std::string message() const;
  const std::vector<std::string>& contexts() const { return contexts_; }

  // One line: the failure, then its contexts innermost first in parentheses.
  std::string to_string() const;
  std::string debug() const;

 private:
  Kind kind_ = Kind::Io;
  IoError io_ = IoError::unexpected_eof();
  std::uint64_t offset_ = 0;
  std::string message_;
  std::vector<std::string> contexts_;
};

template <class T>
using ReadResult = expected<T, ReadError>;

// A read position inside a borrowed byte buffer. Offsets are relative to the buffer's start.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(position_); }

  // The next `count` bytes, or an unexpected-end failure (the cursor stays put on failure).
  ReadResult<std::span<const std::uint8_t>> take(std::size_t count,
                                                 const char* eof_detail = nullptr) {
    if (count > remaining()) return unexpected(ReadError::io(IoError::unexpected_eof(eof_detail)));
    auto bytes = bytes_.subspan(position_, count);
    position_ += count;
    return bytes;
  }

  ReadResult<void> skip(std::size_t count) {
    RETURN_IF_ERROR(take(count));
    return {};
  }

  template <Scalar T>
  ReadResult<T> read() {
    if (sizeof(T) > remaining()) return unexpected(ReadError::unexpected_eof());
    const T value = load_le<T>(bytes_.data() + position_);
    position_ += sizeof(T);
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// A record type that reads itself: `static ReadResult<T> read(Cursor&)`.
template <class T>
concept SelfReading = requires(Cursor& cursor) {
  { T::read(cursor) } -> std::same_as<ReadResult<T>>;
};

// Reads one value of a field: scalars little-endian, records through their own `read`.
template <class T>
ReadResult<void> read_value(Cursor& cursor, T& out) {
  if constexpr (Scalar<T>) {
    ASSIGN_OR_RETURN(auto value, cursor.read<T>());
    out = value;
  } else {
    static_assert(SelfReading<T>, "field type needs a static read(Cursor&)");
    ASSIGN_OR_RETURN(auto value, T::read(cursor));
    out = std::move(value);
  }
  return {};
}

// How many elements to reserve for a declared count: never more than the remaining bytes can
// hold when each element takes at least `min_element_bytes`.
inline std::size_t plausible_capacity(std::uint64_t declared, const Cursor& cursor,
                                      std::size_t min_element_bytes) {
  const std::uint64_t fits = cursor.remaining() / (min_element_bytes == 0 ? 1 : min_element_bytes);
  return static_cast<std::size_t>(declared < fits ? declared : fits);
}

// Reads `count` values into `out`, reserving only what the remaining bytes can hold.
template <class T>
ReadResult<void> read_list(Cursor& cursor, std::uint64_t count, std::vector<T>& out,
                           std::size_t min_element_bytes = sizeof(T)) {
  out.clear();
  out.reserve(plausible_capacity(count, cursor, min_element_bytes));
  for (std::uint64_t i = 0; i < count; ++i) {
    T value{};
    if (auto read = read_value(cursor, value); !read) return read;
    out.push_back(std::move(value));
  }
  return {};
}

// Reads `count` (key, value) pairs into the map `out`; a key stored twice keeps the later value.
// Nothing is reserved ahead: each pair consumes bytes, so a huge count ends at the end of data.
template <class Map>
ReadResult<void> read_map(Cursor& cursor, std::uint64_t count, Map& out) {
  out.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    typename Map::key_type key{};
    typename Map::mapped_type value{};
    if (auto read = read_value(cursor, key); !read) return read;
    if (auto read = read_value(cursor, value); !read) return read;
    out.insert_or_assign(key, std::move(value));
  }
  return {};
}

// Declares the fields of one record in stored order; see the file comment.
class Record {
 public:
  Record(Cursor& cursor, std::string_view name) : cursor_(cursor), name_(name) {}

  // Reads `out` (a scalar or a self-reading record).
  template <class T>
  Record& field(std::string_view field_name, T& out) {
    if (!error_) note(field_name, read_value(cursor_, out));
    return *this;
  }

  // Reads a field whose layout needs code: `read(Cursor&) -> ReadResult<void>`.
  template <class F>
  Record& field_with(std::string_view field_name, F&& read) {
    if (!error_) note(field_name, std::forward<F>(read)(cursor_));
    return *this;
  }

  // Reads `out` only when `present`; otherwise leaves it empty and reads nothing.
  template <class T>
  Record& field_if(bool present, std::string_view field_name, std::optional<T>& out) {
    if (error_ || !present) return *this;
    T value{};
    note(field_name, read_value(cursor_, value));
    if (!error_) out = std::move(value);
    return *this;
  }

  // Runs code between fields (not a field: adds no context).
  template <class F>
  Record& then(F&& step) {
    if (!error_) {
      ReadResult<void> done = std::forward<F>(step)(cursor_);
      if (!done) error_ = std::move(done).error();
    }
    return *this;
  }

  ReadResult<void> status() {
    if (error_) return unexpected(std::move(*error_));
    return {};
  }

  template <class T>
  ReadResult<T> result(T&& value) {
    if (error_) return unexpected(std::move(*error_));
    return std::forward<T>(value);
  }

 private:
  void note(std::string_view field_name, ReadResult<void> outcome) {
    if (!outcome) {
      error_ = std::move(outcome).error();
      error_->with_context(field_name, name_);
    }
  }

  Cursor& cursor_;
  std::string_view name_;
  std::optional<ReadError> error_;
};

}  // namespace wendlecrow::common
