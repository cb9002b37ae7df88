// The shard writers: every distinct resource content written once, named by its digest.
// Version 1 uses a flat layout named by the full digest; version 2 a two-level prefixed layout
// named by the short digest (first 16 bytes of SHA-256).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "wendlecrow/manifest/manifest.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"

namespace wendlecrow::tools {

using ShardDigest = std::array<std::uint8_t, 16>;

// 32 lower-case hexadecimal characters of a short digest.
std::string hex_encode_16(const ShardDigest& digest);

// Version 1: shards/<sha256>.bin; returns shard key -> entry for every resource. Hashing and
// writing run on `jobs` threads; the outcome, a failure included, is the same for any number.
expected<std::map<std::string, manifest::ShardEntry>, ToolError> write_shards(
    const ResourceBundle& bundle, const std::filesystem::path& output, std::size_t jobs = 1);

// Namespace label -> the catalog entries of its resources, in bundle order.
using EntryMap = std::map<std::string, std::vector<manifest::CatalogEntry>>;

struct ShardsV2 {
  EntryMap entries;
  std::uint64_t unique_count = 0;  // distinct contents, i.e. shard files written
};

// Version 2: shards/<p>/<h>.bin with h the short digest text and p its first two characters.
// Threads as for version 1.
expected<ShardsV2, ToolError> write_shards_v2(const ResourceBundle& bundle,
                                              const std::filesystem::path& output,
                                              std::size_t jobs = 1);

}  // namespace wendlecrow::tools
