// decode_pack_index over arbitrary bytes. An index it accepts keeps every promise a reader relies
// on: packs and entries strictly ascend by digest, every entry is non-empty and lies inside its
// pack, every pack holds an entry, and find() returns each entry. Each version has exactly one
// encoding of an index, so an accepted input is byte for byte what its version's encoder writes
// for the decoded index; and the index written in the current version reads back the same
// whenever its offsets and lengths fit its 32-bit fields.
//
// Most mutations change the length, which must match the counts before anything else is read, so
// each input is also read a second time with its entry count set to what its length holds.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/testing/pack_index_v1.hpp"

namespace {

using namespace wendlecrow;
using manifest::PackIndex;

void check_promises(const PackIndex& index) {
  for (std::size_t i = 1; i < index.packs.size(); ++i) {
    fuzz::check(index.packs[i - 1].sha256 < index.packs[i].sha256, "packs strictly ascend");
  }
  std::vector<bool> named(index.packs.size(), false);
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const manifest::PackEntry& entry = index.entries[i];
    fuzz::check(i == 0 || index.entries[i - 1].digest < entry.digest, "entries strictly ascend");
    fuzz::check(entry.pack < index.packs.size(), "an entry names a pack that exists");
    const std::uint64_t pack_size = index.packs[entry.pack].size;
    fuzz::check(
        entry.length > 0 && entry.offset <= pack_size && entry.length <= pack_size - entry.offset,
        "an entry lies inside its pack");
    fuzz::check(index.find(entry.digest) == &entry, "find returns the entry of its digest");
    named[entry.pack] = true;
  }
  fuzz::check(std::all_of(named.begin(), named.end(), [](bool b) { return b; }),
              "every pack holds an entry");
}

bool fits_current_version(const PackIndex& index) {
  return std::all_of(index.entries.begin(), index.entries.end(), [](const auto& entry) {
    return entry.offset <= manifest::PACK_MAX_BYTES && entry.length <= manifest::PACK_MAX_BYTES;
  });
}

void check_index(std::span<const std::uint8_t> bytes) {
  const auto decoded = manifest::decode_pack_index(bytes);
  if (!decoded) {
    fuzz::check(!decoded.error().empty(), "a refusal says why");
    return;
  }
  check_promises(*decoded);
  const auto version = common::load_le<std::uint32_t>(bytes.data() + 4);
  const fuzz::Bytes same_version = version == manifest::PACK_INDEX_VERSION_WIDE
                                       ? testing::encode_pack_index_v1(*decoded)
                                       : manifest::encode_pack_index(*decoded);
  fuzz::check(std::equal(same_version.begin(), same_version.end(), bytes.begin(), bytes.end()),
              "an accepted index is its version's encoding");
  if (fits_current_version(*decoded)) {
    const auto again = manifest::decode_pack_index(manifest::encode_pack_index(*decoded));
    fuzz::check(again && *again == *decoded, "written in the current version, it reads back");
  }
}

// The input with its entry count set to what follows the header and the pack table, when that is
// a whole number of entries of the version it names; nullopt otherwise.
std::optional<fuzz::Bytes> counted(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < manifest::PACK_INDEX_HEADER_SIZE) return std::nullopt;
  const auto version = common::load_le<std::uint32_t>(bytes.data() + 4);
  const std::uint64_t packs = common::load_le<std::uint32_t>(bytes.data() + 8);
  const std::uint64_t entry_size = version == manifest::PACK_INDEX_VERSION_WIDE
                                       ? manifest::PACK_ENTRY_SIZE_WIDE
                                       : manifest::PACK_ENTRY_SIZE;
  const std::uint64_t table = manifest::PACK_INDEX_HEADER_SIZE + manifest::PACK_RECORD_SIZE * packs;
  if (table > bytes.size() || (bytes.size() - table) % entry_size != 0) return std::nullopt;
  fuzz::Bytes out(bytes.begin(), bytes.end());
  common::store_le<std::uint32_t>(out.data() + 12,
                                  static_cast<std::uint32_t>((bytes.size() - table) / entry_size));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input_bytes(data, size);
  check_index(bytes);
  if (const auto fixed = counted(bytes)) check_index(*fixed);
  return 0;
}
