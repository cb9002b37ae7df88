// DatError: the one error type of DAT container reading, archive reading and writing, and the
// resource decoders. Each variant has a fixed display text (`message`) and a debug rendering that
// names the variant (`debug`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "wendlecrow/common/io_error.hpp"
#include "wendlecrow/common/record_reader.hpp"

namespace wendlecrow::dat {

using common::IoError;
using common::ReadError;
using wendlecrow::expected;
using wendlecrow::unexpected;

namespace dat_error {
struct Io {
  IoError error;
};
struct BinRead {
  ReadError error;
};
struct NotFound {
  std::uint32_t file_id;
};
struct DuplicateNamespacedId {
  std::string namespace_;
  std::uint32_t file_id;
};
struct InvalidMagic {
  std::string format;
};
struct UnsupportedVersion {
  std::uint32_t version;
};
struct InvalidNamespace {
  std::string message;
};
struct Corruption {
  std::string message;
};
struct DecompressionFailed {
  std::uint32_t file_id;
};
struct PathError {
  std::filesystem::path path;
  IoError source;
};
struct Other {
  std::string message;
};
}  // namespace dat_error

class DatError {
 public:
  using Variant = std::variant<dat_error::Io, dat_error::BinRead, dat_error::NotFound,
                               dat_error::DuplicateNamespacedId, dat_error::InvalidMagic,
                               dat_error::UnsupportedVersion, dat_error::InvalidNamespace,
                               dat_error::Corruption, dat_error::DecompressionFailed,
                               dat_error::PathError, dat_error::Other>;

  DatError() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> DatError(V&& variant)
      : variant_(std::forward<V>(variant)) {}
  // Read paths pass operating-system and record-reader failures upward unchanged.
  DatError(IoError error) : variant_(dat_error::Io{error}) {}
  DatError(ReadError error) : variant_(dat_error::BinRead{std::move(error)}) {}

  static DatError corruption(std::string message) {
    return dat_error::Corruption{std::move(message)};
  }
  static DatError other(std::string message) { return dat_error::Other{std::move(message)}; }

  const Variant& variant() const { return variant_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(variant_);
  }

  // The display text, e.g. "File ID 0000001F not found in provider".
  std::string message() const;
  // The variant name and payload, e.g. NotFound(31).
  std::string debug() const;

 private:
  Variant variant_;
};

}  // namespace wendlecrow::dat
