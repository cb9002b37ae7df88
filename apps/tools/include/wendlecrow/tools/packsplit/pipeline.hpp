// The bake pipeline. It holds the output directory for the whole run (one bake per directory at
// a time), runs its stages in order and ends at the first error; files written before a failure
// stay, and manifest.json is written last. Asked to, a successful bake then prunes what earlier
// bakes left.
#pragma once

#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/options.hpp"

namespace wendlecrow::tools {

// The one entry point of the bake: runs the stages for `options.manifest_version`.
// Version 1: flat shards, boot pack, one manifest.json listing every resource.
// Version 2: prefixed shards, boot pack, convention links, namespace catalogs, small manifest.json.
// Any other version fails before anything is touched: "unsupported manifest version {}: this
// build supports 1 or 2".
expected<BakeOutput, ToolError> shard_bundle_dispatch(const PacksplitOptions& options);

}  // namespace wendlecrow::tools
