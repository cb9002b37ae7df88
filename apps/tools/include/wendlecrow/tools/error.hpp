// ToolError: what a bake stage reports to the user. The message is a complete sentence built where
// the failure happened; `debug` renders it as the user sees it after "Error: ".
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/io_error.hpp"

namespace wendlecrow::tools {

using wendlecrow::expected;
using wendlecrow::unexpected;

namespace tool_error {
struct DatOpen {
  std::filesystem::path path;
  std::string message;
};
struct WcaWrite {
  std::filesystem::path path;
  std::string message;
};
struct Validation {
  std::string message;
};
}  // namespace tool_error

class ToolError {
 public:
  using Variant = std::variant<tool_error::Validation, tool_error::DatOpen, tool_error::WcaWrite>;

  ToolError() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> ToolError(V&& variant)
      : variant_(std::forward<V>(variant)) {}

  static ToolError validation(std::string message) {
    return tool_error::Validation{std::move(message)};
  }

  const Variant& variant() const { return variant_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }

  // Variant(field, field) with every field in quoted debug form, e.g.
  // Validation("--eor-portal or --input required").
  std::string debug() const;

 private:
  Variant variant_;
};

// Shorthand for the many stages that fail with a validation message.
inline unexpected<ToolError> validation_error(std::string message) {
  return unexpected(ToolError::validation(std::move(message)));
}

// "<what> <path>: <os text>", e.g. `create shards dir "out/shards": Permission denied (os error
// 13)`: the form of every file-system failure a stage reports.
unexpected<ToolError> io_failure(std::string_view what, const std::filesystem::path& path,
                                 const common::IoError& error);
// The same text, for the commands whose failures are plain messages.
std::string io_failure_text(std::string_view what, const std::filesystem::path& path,
                            const common::IoError& error);

}  // namespace wendlecrow::tools
