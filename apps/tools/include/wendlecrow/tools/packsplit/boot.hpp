// The boot pack: the resources a client needs first to show the area around a spawn landblock
// (a fixed set of portal resources, the landblock records of the 3x3 neighbourhood, and the
// models placed there with what they are drawn with), written as boot.wca.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "wendlecrow/dat/walk.hpp"
#include "wendlecrow/manifest/manifest.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/boot_area.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"
#include "wendlecrow/tools/packsplit/output_tree.hpp"

namespace wendlecrow::tools {

// Which bundle resources the boot pack holds. Decoding problems only make it smaller. A bake
// computes it once and hands it to both the boot pack and the packs, which leave these out.
dat::KeepSet compute_boot_keep_set(const ResourceBundle& bundle, std::uint32_t landblock);

// Writes boot.wca, the bundle's resources that `keep` names in bundle order, into the tree and
// describes it as read back from disk.
expected<manifest::BootPack, ToolError> write_boot_pack(const ResourceBundle& bundle,
                                                        const dat::KeepSet& keep, OutputTree& tree);

}  // namespace wendlecrow::tools
