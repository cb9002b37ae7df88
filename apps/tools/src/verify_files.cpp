#include "wendlecrow/tools/verify_files.hpp"

#include <fmt/format.h>

#include "wendlecrow/manifest/digest.hpp"

namespace wendlecrow::tools {

std::string named_file_problem(std::span<const std::uint8_t> bytes, std::uint64_t size,
                               std::string_view sha256, std::string_view named_by) {
  if (bytes.size() != size)
    return fmt::format("{} bytes, {} says {}", bytes.size(), named_by, size);
  if (const std::string actual = manifest::sha256_hex(bytes); actual != sha256) {
    return fmt::format("SHA-256 {} does not match {}'s {}", actual, named_by, sha256);
  }
  return {};
}

}  // namespace wendlecrow::tools
