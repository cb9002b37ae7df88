/*
 * Compares fetched files with the size and SHA-256 that another file gives for them:
 * fetch_named_file gets the bytes, passes them through named_file_problem and turns a fault into a
 * report and an empty result.
 */
#include "wendlecrow/tools/verify_files.hpp"

#include <fmt/format.h>

#include "wendlecrow/manifest/digest.hpp"

namespace wendlecrow::tools {

std::string named_file_problem(std::span<const std::uint8_t> bytes, std::uint64_t size,
                               std::string_view sha256, std::string_view named_by) {
  // The size goes first: a cut-off file gets a message with both lengths, and nothing is hashed.
  if (bytes.size() != size)
    return fmt::format("{} bytes, {} says {}", bytes.size(), named_by, size);
  if (const std::string actual = manifest::sha256_hex(bytes); actual != sha256) {
    return fmt::format("SHA-256 {} does not match {}'s {}", actual, named_by, sha256);
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> fetch_named_file(manifest::TreeSource& source,
                                                          FileCheck& check, const std::string& path,
                                                          std::uint64_t size,
                                                          std::string_view sha256,
                                                          std::string_view named_by) {
  auto bytes = source.fetch({path, size});
  if (!bytes) {
    check.report(path, std::move(bytes).error().message);
    return std::nullopt;
  }
  // Counted before the comparison, so a file that arrives with the wrong contents is counted too.
  check.count(bytes->size());
  if (std::string problem = named_file_problem(*bytes, size, sha256, named_by); !problem.empty()) {
    check.report(path, std::move(problem));
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace wendlecrow::tools
