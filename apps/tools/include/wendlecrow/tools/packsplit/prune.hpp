// Removal of what earlier bakes left in an output directory that the latest bake does not use:
// shard files of both layouts, convention links, the slug and prefix directories this leaves
// empty, the catalogs of namespaces no longer present, and the snapshot copies the directory's
// release record does not name, and the packs and pack indexes the new index does not name, and
// the directory files that neither this bake's directory nor that of the release it replaced
// reaches.
// Only entries whose names have exactly those forms are touched;
// nothing is followed through a link; anything else stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/options.hpp"

namespace wendlecrow::tools {

// What a bake produced, as paths relative to the output directory ("shards/ab/….bin",
// "shards/eor-portal/0x0000002A.bin", "manifest/eor-portal.bin"): prune keeps these.
using ProducedPaths = std::unordered_set<std::string>;

// The directory files of the release in `output`: the root its manifest.json names and every
// page that root reaches. Read before a bake replaces that manifest, so that prune keeps them one
// release longer: a client that opened that release goes on reading its pages. Empty when there
// is no manifest or it names no directory; nullopt when the manifest or its directory cannot be
// read whole, and so which files are the release's is not known.
std::optional<ProducedPaths> earlier_directory_files(const std::filesystem::path& output);

// Removes what `keep` does not name; directory files only when `earlier_directory` is known, and
// then those neither set names.
expected<PruneReport, ToolError> prune_output(
    const std::filesystem::path& output, const ProducedPaths& keep,
    const std::optional<ProducedPaths>& earlier_directory);

// "packsplit: pruned {} files, {} bytes".
std::string prune_line(const PruneReport& report);

}  // namespace wendlecrow::tools
