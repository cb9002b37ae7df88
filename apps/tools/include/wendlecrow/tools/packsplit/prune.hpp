// Removal of what earlier bakes left in an output directory that the latest bake does not use:
// shard files of both layouts, convention links, the slug and prefix directories this leaves
// empty, the catalogs of namespaces no longer present, and the snapshot copies the directory's
// release record does not name, and the packs and pack indexes the new index does not name.
// Only entries whose names have exactly those forms are touched;
// nothing is followed through a link; anything else stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/options.hpp"

namespace wendlecrow::tools {

// What a bake produced, as paths relative to the output directory ("shards/ab/….bin",
// "shards/eor-portal/0x0000002A.bin", "manifest/eor-portal.bin"): prune keeps these.
using ProducedPaths = std::unordered_set<std::string>;

expected<PruneReport, ToolError> prune_output(const std::filesystem::path& output,
                                              const ProducedPaths& keep);

// "packsplit: pruned {} files, {} bytes".
std::string prune_line(const PruneReport& report);

}  // namespace wendlecrow::tools
