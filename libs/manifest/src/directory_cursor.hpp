// Internal: what the paged directory's reader and the check of a page against its ref share: the
// cursor the files are read with, whose failures say what was read and where, and the words the
// messages use for keys and labels.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text_error.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/directory.hpp"

namespace wendlecrow::manifest {

inline constexpr std::uint32_t AREA_KEY_MAX = 0xFFFF;
inline constexpr std::uint32_t RESOURCE_KEY_MAX = 0xFFFFFFFF;

inline std::uint32_t key_max(DirectoryTree tree) {
  return tree == DirectoryTree::area ? AREA_KEY_MAX : RESOURCE_KEY_MAX;
}

// Keys as the messages show them: a Z-order code in 4 hexadecimal digits, a file id in 8.
inline std::string key_text(DirectoryTree tree, std::uint64_t key) {
  return tree == DirectoryTree::area ? fmt::format("0x{:04X}", key) : fmt::format("0x{:08X}", key);
}

inline std::string label_text(std::string_view label) { return common::quoted_debug(label); }

// A cursor over a file's bytes whose reads say, when they fail, what was read and where: `where`
// is a callable that names the item's owner ("ref 3 of the area tree"), called only then.
class DirectoryCursor {
 public:
  explicit DirectoryCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return at_; }
  std::size_t remaining() const { return bytes_.size() - at_; }
  void skip(std::size_t count) { at_ += count; }

  template <class Where>
  Result<std::span<const std::uint8_t>> take(std::size_t count, const Where& where,
                                             std::string_view item) {
    if (count > remaining()) {
      return Error(fmt::format("{}: {} at offset {} needs {} bytes, {} left", where(), item, at_,
                               count, remaining()));
    }
    const auto out = bytes_.subspan(at_, count);
    at_ += count;
    return out;
  }

  template <class Where>
  Result<std::uint8_t> byte(const Where& where, std::string_view item) {
    ASSIGN_OR_RETURN(const auto bytes, take(1, where, item));
    return bytes[0];
  }

  // A varint of at most `max`, in its shortest form, of at most 5 bytes when `max` fits in 32
  // bits and 10 otherwise.
  template <class Where>
  Result<std::uint64_t> varint(const Where& where, std::string_view item, std::uint64_t max) {
    const std::size_t start = at_;
    const std::size_t limit = max <= UINT32_MAX ? 5 : 10;
    std::uint64_t value = 0;
    bool past_64_bits = false;
    for (std::size_t i = 0;; ++i) {
      if (i == limit) {
        return Error(fmt::format("{}: {} at offset {} is longer than {} bytes", where(), item,
                                 start, limit));
      }
      if (start + i == bytes_.size()) {
        return Error(fmt::format("{}: {} at offset {} runs past the end", where(), item, start));
      }
      const std::uint8_t byte = bytes_[start + i];
      const std::uint64_t group = byte & 0x7F;
      past_64_bits = past_64_bits || (i == 9 && group > 1);
      value |= group << (7 * i);
      if ((byte & 0x80) != 0) continue;
      if (i > 0 && byte == 0) {
        return Error(
            fmt::format("{}: {} at offset {} is not in its shortest form", where(), item, start));
      }
      if (past_64_bits || value > max) {
        return Error(fmt::format("{}: {} {}at offset {} is above {}", where(), item,
                                 past_64_bits ? "" : fmt::format("{} ", value), start, max));
      }
      at_ = start + i + 1;
      return value;
    }
  }

  // A count of items of at least `min_bytes` each, which must fit in the bytes left.
  template <class Where>
  Result<std::uint64_t> count(const Where& where, std::string_view items, std::size_t min_bytes) {
    const std::size_t start = at_;
    ASSIGN_OR_RETURN(const std::uint64_t count, varint(where, "count", UINT32_MAX));
    if (count > remaining() / min_bytes) {
      return Error(fmt::format("{}: {} {} at offset {} cannot fit in the {} bytes left", where(),
                               count, items, start, remaining()));
    }
    return count;
  }

  // One byte of length (1 to 32), then that many bytes, none of them zero.
  template <class Where>
  Result<std::string> label(const Where& where) {
    const std::size_t start = at_;
    ASSIGN_OR_RETURN(const std::uint8_t length, byte(where, "label length"));
    if (length == 0 || length > DIRECTORY_LABEL_MAX_BYTES) {
      return Error(fmt::format("{}: label length {} at offset {} is not 1 to {}", where(), length,
                               start, DIRECTORY_LABEL_MAX_BYTES));
    }
    ASSIGN_OR_RETURN(const auto bytes, take(length, where, "label"));
    std::string label(bytes.begin(), bytes.end());
    if (label.find('\0') != std::string::npos) {
      return Error(fmt::format("{}: label {} at offset {} holds a zero byte", where(),
                               label_text(label), start));
    }
    return label;
  }

  // Nothing may follow a file's last item.
  Result<void> end() const {
    if (remaining() == 0) return {};
    return Error(fmt::format("{} unexpected bytes after the end at offset {}", remaining(), at_));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace wendlecrow::manifest
