/*
 * Turns tool errors into text: debug() prints the held alternative with its fields quoted, and the
 * I/O helpers fold an operation, a path and a system message into one validation error.
 */
#include "wendlecrow/tools/error.hpp"

#include <fmt/format.h>

#include "wendlecrow/common/text.hpp"

namespace wendlecrow::tools {

std::string ToolError::debug() const {
  using common::quoted_debug;
  if (const auto* e = get_if<tool_error::DatOpen>()) {
    return fmt::format("DatOpen({}, {})", quoted_debug(e->path), quoted_debug(e->message));
  }
  if (const auto* e = get_if<tool_error::WcaWrite>()) {
    return fmt::format("WcaWrite({}, {})", quoted_debug(e->path), quoted_debug(e->message));
  }
  // Reached only when neither test above matched; std::get throws for another alternative, so a
  // new error kind needs its own branch before this.
  return fmt::format("Validation({})",
                     quoted_debug(std::get<tool_error::Validation>(variant_).message));
}

unexpected<ToolError> io_failure(std::string_view what, const std::filesystem::path& path,
                                 const common::IoError& error) {
  return validation_error(io_failure_text(what, path, error));
}

std::string io_failure_text(std::string_view what, const std::filesystem::path& path,
                            const common::IoError& error) {
  return fmt::format("{} {}: {}", what, common::quoted_debug(path), error.message());
}

}  // namespace wendlecrow::tools
