// Where everything lives in a baked tree: the one place that names its paths. Writers, prune, the
// tree reader and the commands all go through these functions, so a path cannot be spelled one
// way where it is written and another where it is kept or read.
//
// Paths are relative to the tree's root and '/'-separated:
//   manifest.json                         the manifest (both versions)
//   boot.wca                              the boot pack
//   shards/<sha256>.bin                   a shard, version 1 (64 hex digits)
//   shards/<pp>/<short>.bin               a shard, version 2 (32 hex digits, pp its first two)
//   shards/<slug>/0x<ID>.bin              a convention link, version 2 (8 upper-case hex digits),
//                                         whose text is ../<pp>/<short>.bin
//   manifest/<slug>.bin                   a namespace catalog, version 2
//   release.json                          the signed release record (signed bakes)
//   snapshots/<sha256>                    a copy of a file the record names, by its full digest
//                                         (64 hex digits): a reader holding a record reads
//                                         exactly its files while the next release goes up
//   packs/<sha256>.pack                   an area pack (bakes with --packs): resource bytes back to
//                                         back, named by the pack's full digest (64 hex digits)
//   packs/<sha256>.index                  the pack index the manifest names, by its full digest
//   directory/<sha256>.root               the paged directory's root (bakes with --directory),
//                                         named by its full digest (64 hex digits)
//   directory/<sha256>.page               a page of the directory, by its full digest
//   .packsplit-staging/                   temporary names of a bake in progress:
//     .packsplit-<pid>-<n>                  the n-th temporary of process <pid>
// where <slug> is the namespace label with every '/' replaced by '-'.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "wendlecrow/manifest/digest.hpp"

namespace wendlecrow::manifest {

inline constexpr const char* MANIFEST_PATH = "manifest.json";
inline constexpr const char* BOOT_PACK_PATH = "boot.wca";
inline constexpr const char* SHARDS_DIR = "shards";
inline constexpr const char* CATALOGS_DIR = "manifest";
inline constexpr const char* STAGING_DIR = ".packsplit-staging";
inline constexpr const char* RELEASE_RECORD_PATH = "release.json";
inline constexpr const char* SNAPSHOTS_DIR = "snapshots";
inline constexpr const char* PACKS_DIR = "packs";
inline constexpr const char* DIRECTORY_DIR = "directory";

// The version-2 manifest's templates, which name the same paths as the functions below.
inline constexpr const char* SHARD_URL_TEMPLATE = "shards/{sha256_prefix2}/{sha256}.bin";
inline constexpr const char* CATALOG_URL_TEMPLATE = "manifest/{namespace_slug}.bin";

// The first 16 bytes of a content's SHA-256: what names a version-2 shard.
using ShardDigest = std::array<std::uint8_t, 16>;

// 32 lower-case hexadecimal characters of a short digest.
std::string hex_encode_16(const ShardDigest& digest);

// The label with every "/" replaced by "-": the name of the namespace's catalog and link directory.
std::string namespace_slug(std::string_view label);

// shards/<sha256_hex>.bin, from the 64-character digest text.
std::string flat_shard_path(std::string_view sha256_hex);
// shards/<pp>: the directory of every version-2 shard whose digest starts with `first_byte`.
std::string shard_prefix_dir(std::uint8_t first_byte);
// shards/<pp>/<short>.bin
std::string prefixed_shard_path(const ShardDigest& digest);
// shards/<slug>: the directory of a namespace's convention links.
std::string link_dir(std::string_view namespace_label);
// shards/<slug>/0x<ID>.bin
std::string link_path(std::string_view namespace_label, std::uint32_t file_id);
// 0x<ID>.bin: a link's name inside its directory.
std::string link_name(std::uint32_t file_id);
// ../<pp>/<short>.bin: a link's text, relative to its directory.
std::string link_text(const ShardDigest& digest);
// manifest/<slug>.bin
std::string catalog_path(std::string_view namespace_label);
// .packsplit-<pid>-<n>: the name of process `pid`'s `sequence`-th temporary file, placed in the
// staging directory (or, where there is none, beside the file it becomes).
std::string staging_file_name(std::uint64_t pid, std::uint64_t sequence);
// snapshots/<sha256_hex>: where a file the release record names is also found, from the
// 64-character digest text the record gives it.
std::string snapshot_path(std::string_view sha256_hex);
// packs/<sha256>.pack, packs/<sha256>.index, from the digest.
std::string pack_path(const Sha256Digest& digest);
std::string pack_index_path(const Sha256Digest& digest);

// Whether `path` may name a file inside a tree: relative, '/'-separated, no empty, "." or ".."
// segment, no zero byte.
bool is_inside_path(std::string_view path);

// What a relative path names, by its form alone (nothing is looked up): what prune may remove and
// what a publish may replace or delete. `Other` is every path no bake writes.
enum class PathKind {
  Manifest,
  BootPack,
  FlatShard,      // shards/<64 lower-case hex>.bin
  PrefixedShard,  // shards/<2 lower-case hex>/<32 lower-case hex>.bin
  Link,           // shards/<dir>/0x<8 upper-case hex>.bin, <dir> not a prefix directory's name
  Catalog,        // manifest/<name>.bin, <name> not empty
  ReleaseRecord,  // release.json
  SnapshotCopy,   // snapshots/<64 lower-case hex>
  Pack,           // packs/<64 lower-case hex>.pack
  PackIndex,      // packs/<64 lower-case hex>.index
  DirectoryRoot,  // directory/<64 lower-case hex>.root
  DirectoryPage,  // directory/<64 lower-case hex>.page
  Other,
};
PathKind classify_path(std::string_view relative);

}  // namespace wendlecrow::manifest
