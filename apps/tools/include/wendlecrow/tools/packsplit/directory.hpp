// The paged directory stage of a bake with `--directory`: what each landblock needs and where
// each resource lies (size, digest, pack and offset or shard), cut into pages named by their
// SHA-256 below a root of at most 16 KiB that manifest.json names. Where a page is cut depends
// only on the keys and entries it holds: area leaves follow a quadtree of landblocks, resource
// leaves end after ids chosen by a hash of the id, index pages after refs chosen by a hash of
// their first key. So a release that changes a few resources rewrites only the pages that hold
// them and the levels above, and a returning player's cache keeps the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wendlecrow/manifest/directory.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/output_tree.hpp"
#include "wendlecrow/tools/packsplit/pack_order.hpp"
#include "wendlecrow/tools/packsplit/prune.hpp"
#include "wendlecrow/tools/packsplit/shards.hpp"

namespace wendlecrow::tools {

// A square of landblocks is one area leaf when that leaf takes at most this many bytes; else it
// is cut into its four quarters. A single landblock is one leaf up to the page limit (64 KiB) and
// is split into consecutive leaves beyond it.
inline constexpr std::size_t AREA_LEAF_TARGET_BYTES = 16 << 10;
// A resource leaf ends after each id whose fmix32 is a multiple of this, and after the entry that
// brings it to RESOURCE_LEAF_MAX_BYTES or more.
inline constexpr std::uint32_t RESOURCE_LEAF_CUT = 512;
inline constexpr std::size_t RESOURCE_LEAF_MAX_BYTES = 32 << 10;
// An index page ends after each ref whose first key's fmix32 is a multiple of this, and after the
// ref that brings it to INDEX_PAGE_MAX_BYTES or more.
inline constexpr std::uint32_t INDEX_PAGE_CUT = 64;
inline constexpr std::size_t INDEX_PAGE_MAX_BYTES = 16 << 10;

// What the directory lists.
struct DirectoryContents {
  // Every resource of the bake: namespaces ascending by label, entries ascending by id, each
  // entry's `pack` a position in `packs`.
  std::vector<manifest::EntryNamespace> namespaces;
  // The packs the entries name (the bake's pack index's table, ascending by digest).
  std::vector<manifest::PackRecord> packs;
  // The landblocks that have records or cells, ascending by Z-order code, each with its list:
  // resources numbered across `namespaces` in order (the first namespace's from 0, and so on),
  // ascending, at least one.
  std::vector<manifest::AreaLandblock> landblocks;
};

// The contents of a bake: an entry per catalog entry (with `packs`, the pack and offset of its
// content when the index lists it with the entry's size; else the shard), and the list of each
// landblock of the area walks (walk_areas): the resources its walk reaches.
DirectoryContents gather_directory(const std::vector<AreaWalk>& walks, const EntryMap& entries,
                                   const manifest::PackIndex* packs);

// A page or the root, with its digest.
struct DirectoryFile {
  manifest::Sha256Digest sha256{};
  std::vector<std::uint8_t> bytes;
};

struct DirectoryFiles {
  DirectoryFile root;
  // Every page the root reaches, each once: the area leaves by code, each namespace's leaves by
  // id, then the index pages level by level.
  std::vector<DirectoryFile> pages;
};

// Cuts `contents` into pages and the root. Fails when no level of index pages makes the root fit
// in 16 KiB (only a bake of some hundreds of namespaces):
// "the paged directory's root takes {} bytes with {} namespaces, over the 16384 a root may hold".
expected<DirectoryFiles, ToolError> cut_directory(const DirectoryContents& contents);

struct WrittenDirectory {
  manifest::DirectoryRef root;
  ProducedPaths paths;  // the root and the pages, for prune
};

// Gathers, cuts and writes the directory: the pages on `jobs` threads, then the root. Unchanged
// files are left as they are. Fails with "create directory dir {path}: …", "create directory page
// {path}: …" / "write directory page …", "create directory root …" / "write directory root …",
// or cut_directory's message.
expected<WrittenDirectory, ToolError> write_directory(const std::vector<AreaWalk>& walks,
                                                      const EntryMap& entries,
                                                      const manifest::PackIndex* packs,
                                                      OutputTree& tree, std::size_t jobs);

}  // namespace wendlecrow::tools
