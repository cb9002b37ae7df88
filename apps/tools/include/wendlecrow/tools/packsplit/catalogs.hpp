// Writes one binary catalog per namespace, manifest/<slug>.bin, from the version-2 entry map.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/shards.hpp"

namespace wendlecrow::tools {

// Consumes the entry map; returns the namespace labels sorted byte-wise. The catalogs are
// written on `jobs` threads; a failure reported is the first in namespace order.
expected<std::vector<std::string>, ToolError> write_namespace_catalogs(EntryMap entries,
                                                                       OutputTree& tree,
                                                                       std::size_t jobs = 1);

}  // namespace wendlecrow::tools
