// Internal: a file that its parent names by size and SHA-256 (the pack index, the directory's
// root and pages), taken as fetched only when it is exactly that.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "text_error.hpp"
#include "wendlecrow/manifest/tree_source.hpp"

namespace wendlecrow::manifest {

// The fetched bytes when they are `size` bytes whose SHA-256 is `sha256_text`; else the fetch's
// own message, "{n} bytes, {parent} says {size}" or "SHA-256 differs from {parent}'s".
Result<std::vector<std::uint8_t>> checked_file(FetchResult fetched, std::uint64_t size,
                                               std::string_view sha256_text,
                                               std::string_view parent);

}  // namespace wendlecrow::manifest
