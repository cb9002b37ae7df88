// Test support: the version-1 form of a pack index, with 64-bit offsets and lengths (36-byte
// entries), which the bake no longer writes but every reader still reads. The header and the pack
// table are those of the current form; only the version and the entries differ.
#pragma once

#include <cstdint>
#include <vector>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/manifest/pack_index.hpp"

namespace wendlecrow::testing {

inline std::vector<std::uint8_t> encode_pack_index_v1(const manifest::PackIndex& index) {
  std::vector<std::uint8_t> out = manifest::encode_pack_index({index.packs, {}});
  common::store_le<std::uint32_t>(out.data() + 4, manifest::PACK_INDEX_VERSION_WIDE);
  common::store_le<std::uint32_t>(out.data() + 12,
                                  static_cast<std::uint32_t>(index.entries.size()));
  for (const manifest::PackEntry& entry : index.entries) {
    common::append_bytes(out, entry.digest);
    common::append_le(out, entry.pack);
    common::append_le(out, entry.offset);
    common::append_le(out, entry.length);
  }
  return out;
}

}  // namespace wendlecrow::testing
