// The paged directory: a root of at most 16 KiB and pages of at most 64 KiB, each named by its
// SHA-256, that tell a reader what an area of the world needs and where one resource lies
// (size, digest, pack and offset, or the shard) without the catalogs or the pack index.
//
// Two kinds of tree hang below the root: the area tree, keyed by the Z-order code of a landblock,
// whose leaves list what each landblock needs; and one tree per namespace, keyed by file id,
// whose leaves hold that namespace's entries. Index pages add levels where one is not enough.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/pack_index.hpp"

namespace wendlecrow::manifest {

// What manifest.json says of the root (its "directory" member).
struct DirectoryRef {
  std::string url;  // directory/<sha256>.root
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const DirectoryRef&) const = default;
};

inline constexpr std::array<std::uint8_t, 4> DIRECTORY_ROOT_MAGIC = {'W', 'C', 'D', 'R'};
inline constexpr std::array<std::uint8_t, 4> DIRECTORY_PAGE_MAGIC = {'W', 'C', 'D', 'P'};
inline constexpr std::uint8_t DIRECTORY_VERSION = 1;
inline constexpr std::size_t DIRECTORY_HEADER_SIZE = 8;
inline constexpr std::size_t DIRECTORY_ROOT_MAX_BYTES = 16384;
inline constexpr std::size_t DIRECTORY_PAGE_MAX_BYTES = 65536;
// Requests below the root to a leaf, at most.
inline constexpr std::uint8_t DIRECTORY_MAX_DEPTH = 4;
inline constexpr std::size_t DIRECTORY_LABEL_MAX_BYTES = 32;

enum class PageKind : std::uint8_t { index = 1, area_leaf = 2, resource_leaf = 3 };
enum class DirectoryTree : std::uint8_t { area = 0, resource = 1 };

// A page as its parent names it: the keys it holds (a Z-order code in the area tree, a file id in
// a namespace tree), its length and its digest.
struct PageRef {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  bool operator==(const PageRef&) const = default;
};

// A tree as the root names it: depth 1 names leaves, depth n index pages of level n - 1.
// The area tree of a bake without landblocks has depth 0 and no refs.
struct PageList {
  std::uint8_t depth = 0;
  std::vector<PageRef> refs;
  bool operator==(const PageList&) const = default;
};

struct NamespaceTree {
  std::string label;
  PageList pages;
  bool operator==(const NamespaceTree&) const = default;
};

struct DirectoryRoot {
  PageList area;
  std::vector<NamespaceTree> namespaces;  // ascending by label
  bool operator==(const DirectoryRoot&) const = default;
};

struct IndexPage {
  DirectoryTree tree = DirectoryTree::area;
  std::uint8_t level = 1;  // 1: its refs name leaves
  std::string label;       // the namespace of a namespace tree; empty in the area tree
  std::vector<PageRef> refs;
  bool operator==(const IndexPage&) const = default;
};

// One resource: where its bytes lie. `pack` is a position in the leaf's `packs`; without one the
// bytes are the shard named by the digest.
struct DirectoryEntry {
  std::uint32_t file_id = 0;
  ShardDigest digest{};
  std::uint64_t size = 0;
  std::optional<std::uint32_t> pack;
  std::uint64_t offset = 0;  // in the pack; 0 without one
  bool operator==(const DirectoryEntry&) const = default;
};

struct EntryNamespace {
  std::string label;
  std::vector<DirectoryEntry> entries;  // ascending by file id, at least one
  bool operator==(const EntryNamespace&) const = default;
};

// The entries of a leaf and the packs they point into.
struct LeafEntries {
  std::vector<PackRecord> packs;           // ascending by sha256, each named by an entry
  std::vector<EntryNamespace> namespaces;  // ascending by label
  bool operator==(const LeafEntries&) const = default;
};

// What one landblock needs: positions of the leaf's entries, counted across its namespaces in
// order, ascending.
struct AreaLandblock {
  std::uint16_t code = 0;  // Z-order code of the landblock
  std::vector<std::uint32_t> positions;
  bool operator==(const AreaLandblock&) const = default;
};

struct AreaLeaf {
  LeafEntries entries;
  std::vector<AreaLandblock> landblocks;  // ascending by code, at least one
  bool operator==(const AreaLeaf&) const = default;
};

struct ResourceLeaf {
  LeafEntries entries;  // exactly one namespace
  bool operator==(const ResourceLeaf&) const = default;
};

using DirectoryPage = std::variant<IndexPage, AreaLeaf, ResourceLeaf>;

// What a page must be, as its parent's ref and tree say.
struct PageExpectation {
  DirectoryTree tree = DirectoryTree::area;
  std::uint8_t level = 0;  // 0: a leaf of the tree's kind; n: an index page of level n
                           // (a ref of a list of depth d names level d - 1)
  std::string label;       // namespace trees
  PageRef ref;             // the page's range is exactly [ref.first, ref.last]
};

// The Z-order code of landblock 0xXXYY: X's bit i at bit 2i + 1, Y's bit i at bit 2i.
constexpr std::uint16_t z_order_code(std::uint16_t landblock) {
  std::uint32_t code = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    code |= ((landblock >> (8 + bit)) & 1u) << (2 * bit + 1);
    code |= ((landblock >> bit) & 1u) << (2 * bit);
  }
  return static_cast<std::uint16_t>(code);
}

constexpr std::uint16_t landblock_of_code(std::uint16_t code) {
  std::uint32_t landblock = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    landblock |= ((code >> (2 * bit + 1)) & 1u) << (8 + bit);
    landblock |= ((code >> (2 * bit)) & 1u) << bit;
  }
  return static_cast<std::uint16_t>(landblock);
}

// The 32-bit finaliser of a well-known non-cryptographic hash: where the bake cuts pages.
constexpr std::uint32_t fmix32(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// "directory/<64 hex digits>.root" and ".page".
std::string directory_root_path(const Sha256Digest& sha256);
std::string directory_page_path(const Sha256Digest& sha256);

// The files' bytes. The caller keeps the orders and bounds the decoders check.
std::vector<std::uint8_t> encode_directory_root(const DirectoryRoot& root);
std::vector<std::uint8_t> encode_directory_page(const DirectoryPage& page);

// The root or a page in `bytes`, or why it is refused (every rule of the file on its own: magic,
// version, kind, lengths, orders, bounds, packs named and in range, nothing after the end).
expected<DirectoryRoot, std::string> decode_directory_root(std::span<const std::uint8_t> bytes);
expected<DirectoryPage, std::string> decode_directory_page(std::span<const std::uint8_t> bytes);

// Whether a decoded page is what its parent expects: kind, tree, level, label and key range.
expected<void, std::string> check_page_fits(const DirectoryPage& page,
                                            const PageExpectation& expected_page);

}  // namespace wendlecrow::manifest
