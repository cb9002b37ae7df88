// The pack index: where each packed content lies, as (pack, offset, length), so a reader can take
// many resources from a few byte ranges of a few pack files. Packs hold raw resource bytes back to
// back and are named by their own SHA-256, like the index itself; the manifest names the index.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"

namespace wendlecrow::manifest {

// What manifest.json says of the index of a bake with packs (its "packs" member).
struct PackIndexRef {
  std::string url;  // packs/<sha256>.index
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const PackIndexRef&) const = default;
};

inline constexpr std::array<std::uint8_t, 4> PACK_INDEX_MAGIC = {'W', 'C', 'P', 'X'};
// The version written. Version 1 (64-bit offsets and lengths) is still read: a bake over a tree
// packed with it keeps its packs, and readers of such a tree keep working.
inline constexpr std::uint32_t PACK_INDEX_VERSION = 2;
inline constexpr std::uint32_t PACK_INDEX_VERSION_WIDE = 1;
inline constexpr std::size_t PACK_INDEX_HEADER_SIZE = 16;
inline constexpr std::size_t PACK_RECORD_SIZE = 40;
inline constexpr std::size_t PACK_ENTRY_SIZE = 28;
inline constexpr std::size_t PACK_ENTRY_SIZE_WIDE = 36;
// A version-2 entry's offset and length are 32-bit, so no pack written is longer than this.
inline constexpr std::uint64_t PACK_MAX_BYTES = 0xFFFF'FFFF;

struct PackRecord {
  Sha256Digest sha256{};  // of the whole pack file, which is named by it
  std::uint64_t size = 0;
  bool operator==(const PackRecord&) const = default;
};

struct PackEntry {
  ShardDigest digest{};    // the content's short digest
  std::uint32_t pack = 0;  // position in PackIndex::packs
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const PackEntry&) const = default;
};

struct PackIndex {
  std::vector<PackRecord> packs;   // strictly ascending by sha256
  std::vector<PackEntry> entries;  // strictly ascending by digest
  bool operator==(const PackIndex&) const = default;

  // The entry of a content, by binary search.
  const PackEntry* find(const ShardDigest& digest) const;
};

// The index file's bytes, version 2. The caller keeps the orders and bounds `decode_pack_index`
// checks, and every offset + length within PACK_MAX_BYTES.
std::vector<std::uint8_t> encode_pack_index(const PackIndex& index);

// The index in `bytes` (version 1 or 2), or why it is refused: bad magic or version, a length that
// does not match the counts, packs or entries out of order or repeated, an entry outside its pack,
// of length 0 or naming a pack that does not exist, a pack no entry names.
expected<PackIndex, std::string> decode_pack_index(std::span<const std::uint8_t> bytes);

}  // namespace wendlecrow::manifest
