// The bake pipeline. It holds the output directory for the whole run (one bake per directory at
// a time), runs its stages in order and ends at the first error; files written before a failure
// stay, and manifest.json is written last. Asked to, a successful bake then prunes what earlier
// bakes left.
#pragma once

#include <cstdint>
#include <string>

#include "wendlecrow/manifest/manifest.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/options.hpp"

namespace wendlecrow::tools {

// The stages for manifest `version` (1 or 2).
// Version 1: flat shards, boot pack, one manifest.json listing every resource.
// Version 2: prefixed shards, boot pack, convention links, namespace catalogs, small manifest.json.
expected<BakeOutput, ToolError> bake(const PacksplitOptions& options, std::uint32_t version);

// bake(options, 1) and bake(options, 2).
expected<BakeOutput, ToolError> shard_bundle(const PacksplitOptions& options);
expected<BakeOutput, ToolError> shard_bundle_v2(const PacksplitOptions& options);

}  // namespace wendlecrow::tools
