// Convention links: shards/<slug>/0xXXXXXXXX.bin -> ../<p>/<h>.bin for every resource, so that a
// client can fetch a resource by namespace and id without reading a catalog.
#pragma once

#include <cstdint>
#include <filesystem>

#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/shards.hpp"

namespace wendlecrow::tools {

// Refuses namespaces whose slug would not name a directory of its own inside shards/ or
// manifest/: "." and ".." (shards/.. is the output directory itself), and two labels that map
// to the same slug (their links and catalogs would overwrite each other).
expected<void, ToolError> check_namespace_slugs(const EntryMap& entries);

// Makes one relative link per entry, on `jobs` threads; returns the number of links made. The
// outcome, a failure included, is the same for any number of threads.
expected<std::uint64_t, ToolError> write_convention_symlinks(const EntryMap& entries,
                                                             OutputTree& tree,
                                                             std::size_t jobs = 1);

}  // namespace wendlecrow::tools
