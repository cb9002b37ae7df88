// verify's checks of a tree's packs: the index the manifest names, and every entry's bytes read
// from its pack by byte range.
#pragma once

#include <cstdint>
#include <optional>

#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/tools/verify_files.hpp"

namespace wendlecrow::tools {

// The most bytes one read of a pack covers: neighbouring entries are read together up to this
// size (an entry longer than it is read alone), so a check over HTTP makes few requests.
inline constexpr std::uint64_t PACK_READ_BYTES = 16ull << 20;
// Entries this close together are read in one request, the bytes between them read and dropped.
inline constexpr std::uint64_t PACK_READ_GAP = 64ull << 10;

// Files: the index and each pack read; problems: the index's first, then the packs' in index
// order.
struct PackCheck : FileCheck {
  std::optional<manifest::PackIndex> index;  // when it passed its checks and decoded
};

// Nothing when the manifest names no index. Otherwise: the index has the manifest's size and
// SHA-256 and decodes; each entry's content is one the catalogs list, with their size; each pack
// is there, as long as the index says, and each entry's bytes have the entry's digest. Each fault
// is one problem: a pack that cannot be read is named once, whatever number of entries it holds.
PackCheck check_packs(manifest::TreeSource& source, const manifest::BakedTree& tree);

}  // namespace wendlecrow::tools
