// Test support: small files of the paged directory, for the tests of the format and of reading it
// from a tree, and the fuzz seeds: entries with recognisable digests, the worked example of
// docs/format.md, and one file of each kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wendlecrow/manifest/directory.hpp"

namespace wendlecrow::testing::directory_pages {

inline manifest::Sha256Digest filled_sha256(std::uint8_t byte) {
  manifest::Sha256Digest out{};
  out.fill(byte);
  return out;
}

inline manifest::ShardDigest short_digest(std::uint8_t first) {
  manifest::ShardDigest out{};
  out[0] = first;
  return out;
}

inline manifest::DirectoryEntry shard_entry(std::uint32_t id, std::uint8_t digest,
                                            std::uint64_t size) {
  return {id, short_digest(digest), size, std::nullopt, 0};
}

inline manifest::DirectoryEntry packed_entry(std::uint32_t id, std::uint8_t digest,
                                             std::uint64_t size, std::uint32_t pack,
                                             std::uint64_t offset) {
  return {id, short_digest(digest), size, pack, offset};
}

// The worked example of docs/format.md: two resources of eor/portal, 0x0E000002 (300 bytes, at
// offset 16 of a 1000-byte pack) and 0x0E000007 (empty, so in no pack: its shard).
inline manifest::ResourceLeaf documented_leaf() {
  manifest::DirectoryEntry empty = shard_entry(0x0E000007, 0, 0);
  empty.digest = {0xE3, 0xB0, 0xC4, 0x42, 0x98, 0xFC, 0x1C, 0x14,
                  0x9A, 0xFB, 0xF4, 0xC8, 0x99, 0x6F, 0xB9, 0x24};  // SHA-256 of no bytes
  return {{{{filled_sha256(0x7A), 1000}},
           {{"eor/portal", {packed_entry(0x0E000002, 0x3F, 300, 0, 16), empty}}}}};
}

// Two namespaces, one of them with an entry in each of two packs, and three landblocks.
inline manifest::AreaLeaf sample_area_leaf() {
  manifest::AreaLeaf leaf;
  leaf.entries.packs = {{filled_sha256(0x10), 500}, {filled_sha256(0x20), 70}};
  leaf.entries.namespaces = {
      {"eor/cell",
       {packed_entry(0xA9B4FFFE, 0x01, 20, 1, 50), packed_entry(0xA9B4FFFF, 0x02, 30, 0, 0)}},
      {"eor/portal",
       {shard_entry(0x01000001, 0x03, 7), packed_entry(0x02000010, 0x04, 400, 0, 100)}},
  };
  leaf.landblocks = {{manifest::z_order_code(0xA9B4), {0, 1, 2, 3}},
                     {manifest::z_order_code(0xA9B5), {2}},
                     {manifest::z_order_code(0xAAB4), {1, 3}}};
  return leaf;
}

inline manifest::ResourceLeaf sample_resource_leaf() {
  manifest::ResourceLeaf leaf;
  leaf.entries.namespaces = {
      {"eor/cell", {shard_entry(0x00010001, 0x05, 1), shard_entry(0x00010005, 0x06, 0)}}};
  return leaf;
}

inline manifest::PageRef page_ref(std::uint32_t first, std::uint32_t last, std::uint64_t size,
                                  std::uint8_t sha256) {
  return {first, last, size, filled_sha256(sha256)};
}

inline manifest::IndexPage sample_index_page() {
  return {manifest::DirectoryTree::resource,
          2,
          "eor/cell",
          {page_ref(1, 0x100, 900, 0x31), page_ref(0x101, 0x101, 8, 0x32),
           page_ref(0x200, 0xFFFFFFFF, 65536, 0x33)}};
}

// An area tree whose second leaf goes on with the landblock the first ends with, and two
// namespace trees of different depths.
inline manifest::DirectoryRoot sample_root() {
  manifest::DirectoryRoot root;
  root.area = {1, {page_ref(0, 0x1234, 16000, 0x41), page_ref(0x1234, 0xFFFF, 300, 0x42)}};
  root.namespaces = {{"eor/cell", {2, {page_ref(5, 0x00020000, 4000, 0x43)}}},
                     {"eor/portal",
                      {1,
                       {page_ref(0x01000001, 0x01000001, 40, 0x44),
                        page_ref(0x01000002, 0x0E000002, 12000, 0x45)}}}};
  return root;
}

}  // namespace wendlecrow::testing::directory_pages
