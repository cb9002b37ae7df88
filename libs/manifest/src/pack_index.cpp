// The pack index's binary form: a 16-byte header, the pack table, the entries; little-endian.
// Version 2 entries hold 32-bit offsets and lengths (28 bytes), version 1 ones 64-bit (36 bytes).
#include "wendlecrow/manifest/pack_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "text_error.hpp"
#include "wendlecrow/common/byte_order.hpp"

namespace wendlecrow::manifest {
namespace {

// Copies N bytes without a bounds check; the size check in decode_pack_index must already have
// shown that they exist.
template <std::size_t N>
std::array<std::uint8_t, N> take_array(const std::uint8_t* at) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), at, N);
  return out;
}

// Takes 40 bytes: the digest at 0 to 31, the pack's size at 32 to 39.
PackRecord read_record(const std::uint8_t* at) {
  return {take_array<32>(at), common::load_le<std::uint64_t>(at + 32)};
}

// Both forms share the digest at 0, the pack number at 16 and the offset at 20. The narrow length
// sits at 24 and ends at 28, the wide one sits at 28 and ends at 36. Any version other than the
// wide one is read as narrow, so the version must be checked before this is called.
PackEntry read_entry(const std::uint8_t* at, std::uint32_t version) {
  PackEntry entry{take_array<16>(at), common::load_le<std::uint32_t>(at + 16), 0, 0};
  if (version == PACK_INDEX_VERSION_WIDE) {
    entry.offset = common::load_le<std::uint64_t>(at + 20);
    entry.length = common::load_le<std::uint64_t>(at + 28);
  } else {
    entry.offset = common::load_le<std::uint32_t>(at + 20);
    entry.length = common::load_le<std::uint32_t>(at + 24);
  }
  return entry;
}

// The decoder's step from entry to entry; it must equal the bytes read_entry takes for the same
// version.
std::size_t entry_size(std::uint32_t version) {
  return version == PACK_INDEX_VERSION_WIDE ? PACK_ENTRY_SIZE_WIDE : PACK_ENTRY_SIZE;
}

expected<void, std::string> check_packs(const std::vector<PackRecord>& packs) {
  for (std::size_t i = 1; i < packs.size(); ++i) {
    // Strictly ascending also rules out duplicates, as an equal neighbour fails the test. Lists of
    // zero or one pack pass.
    if (!(packs[i - 1].sha256 < packs[i].sha256)) {
      return Error(fmt::format("pack {}: digests are not strictly ascending", i));
    }
  }
  return {};
}

expected<void, std::string> check_entries(const PackIndex& index) {
  std::vector<bool> named(index.packs.size(), false);
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const PackEntry& entry = index.entries[i];
    // PackIndex::find searches by halving and relies on this order.
    if (i > 0 && !(index.entries[i - 1].digest < entry.digest)) {
      return Error(fmt::format("entry {}: digests are not strictly ascending", i));
    }
    // Must come before `entry.pack` is used as an index into `packs` and `named` below.
    if (entry.pack >= index.packs.size()) {
      return Error(fmt::format("entry {}: pack {} does not exist ({} packs)", i, entry.pack,
                               index.packs.size()));
    }
    const std::uint64_t pack_size = index.packs[entry.pack].size;
    // The length is compared with the room left after the offset, because offset + length could
    // wrap with 64-bit values. In a pack of 100 bytes, offset 90 with length 20 is refused, as 20
    // > 10. The offset test before it keeps the subtraction from wrapping.
    if (entry.length == 0 || entry.offset > pack_size || entry.length > pack_size - entry.offset) {
      return Error(fmt::format("entry {}: bytes {}+{} do not lie inside pack {} ({} bytes)", i,
                               entry.offset, entry.length, entry.pack, pack_size));
    }
    named[entry.pack] = true;
  }
  // Each pack must be used by some entry. An index with no packs and no entries passes.
  const auto unnamed = std::find(named.begin(), named.end(), false);
  if (unnamed != named.end()) {
    return Error(fmt::format("pack {} holds no entry", unnamed - named.begin()));
  }
  return {};
}

}  // namespace

// Needs `entries` in ascending digest order. The pointer aims into `entries` and is good until
// that vector changes; null means the digest is not listed.
const PackEntry* PackIndex::find(const ShardDigest& digest) const {
  const auto it = std::lower_bound(
      entries.begin(), entries.end(), digest,
      [](const PackEntry& entry, const ShardDigest& wanted) { return entry.digest < wanted; });
  // For an absent digest lower_bound stops at the next greater one, hence the equality test.
  return it != entries.end() && it->digest == digest ? &*it : nullptr;
}

// Writes the PACK_INDEX_VERSION form, never the wide one. The field order must stay in step with
// read_record and read_entry.
std::vector<std::uint8_t> encode_pack_index(const PackIndex& index) {
  std::vector<std::uint8_t> out;
  out.reserve(PACK_INDEX_HEADER_SIZE + PACK_RECORD_SIZE * index.packs.size() +
              PACK_ENTRY_SIZE * index.entries.size());
  common::append_bytes(out, PACK_INDEX_MAGIC);
  common::append_le(out, PACK_INDEX_VERSION);
  common::append_le(out, static_cast<std::uint32_t>(index.packs.size()));
  common::append_le(out, static_cast<std::uint32_t>(index.entries.size()));
  for (const PackRecord& pack : index.packs) {
    common::append_bytes(out, pack.sha256);
    common::append_le(out, pack.size);
  }
  for (const PackEntry& entry : index.entries) {
    common::append_bytes(out, entry.digest);
    common::append_le(out, entry.pack);
    common::append_le(out, static_cast<std::uint32_t>(entry.offset));
    common::append_le(out, static_cast<std::uint32_t>(entry.length));
  }
  return out;
}

expected<PackIndex, std::string> decode_pack_index(std::span<const std::uint8_t> bytes) {
  // The magic, version and count reads below all lie in the header, so its presence is settled
  // first.
  if (bytes.size() < PACK_INDEX_HEADER_SIZE) {
    return Error(fmt::format("{} bytes cannot hold the 16-byte header", bytes.size()));
  }
  if (!std::equal(PACK_INDEX_MAGIC.begin(), PACK_INDEX_MAGIC.end(), bytes.begin())) {
    return Error("not a pack index (bad magic)");
  }
  const auto version = common::load_le<std::uint32_t>(bytes.data() + 4);
  if (version != PACK_INDEX_VERSION && version != PACK_INDEX_VERSION_WIDE) {
    return Error(fmt::format("unknown pack index version {}, this build reads {} and {}", version,
                             PACK_INDEX_VERSION_WIDE, PACK_INDEX_VERSION));
  }
  // The counts are widened to 64 bits so that the size sum cannot wrap. One pack and two version 2
  // entries give 16 + 40 + 2 * 28 = 112 bytes.
  const std::uint64_t pack_count = common::load_le<std::uint32_t>(bytes.data() + 8);
  const std::uint64_t entry_count = common::load_le<std::uint32_t>(bytes.data() + 12);
  const std::uint64_t expected_size =
      PACK_INDEX_HEADER_SIZE + PACK_RECORD_SIZE * pack_count + entry_size(version) * entry_count;
  // An exact match refuses both cut-off and trailing bytes. It also keeps the reserves below in
  // proportion to the bytes really present, and the two loops inside the buffer.
  if (bytes.size() != expected_size) {
    return Error(fmt::format("{} bytes, but {} packs and {} entries take {}", bytes.size(),
                             pack_count, entry_count, expected_size));
  }
  PackIndex index;
  index.packs.reserve(pack_count);
  index.entries.reserve(entry_count);
  const std::uint8_t* at = bytes.data() + PACK_INDEX_HEADER_SIZE;
  for (std::uint64_t i = 0; i < pack_count; ++i, at += PACK_RECORD_SIZE) {
    index.packs.push_back(read_record(at));
  }
  for (std::uint64_t i = 0; i < entry_count; ++i, at += entry_size(version)) {
    index.entries.push_back(read_entry(at, version));
  }
  RETURN_IF_ERROR(check_packs(index.packs));
  RETURN_IF_ERROR(check_entries(index));
  return index;
}

}  // namespace wendlecrow::manifest
