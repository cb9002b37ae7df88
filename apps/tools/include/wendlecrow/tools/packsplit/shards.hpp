// The shard writers: every distinct resource content written once, named by its digest.
// Version 1 uses a flat layout named by the full digest; version 2 a two-level prefixed layout
// named by the short digest (first 16 bytes of SHA-256). Both hash in one pass and write on
// `jobs` threads; the outcome, a failure included, is the same for any number.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/manifest.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"
#include "wendlecrow/tools/packsplit/output_tree.hpp"

namespace wendlecrow::tools {

using manifest::ShardDigest;

// Version 1: shards/<sha256>.bin; returns shard key -> entry for every resource.
expected<std::map<std::string, manifest::ShardEntry>, ToolError> write_shards(
    const ResourceBundle& bundle, OutputTree& tree, std::size_t jobs = 1);

// Namespace label -> the catalog entries of its resources, in bundle order.
using EntryMap = std::map<std::string, std::vector<manifest::CatalogEntry>>;

struct ShardsV2 {
  EntryMap entries;
  std::uint64_t unique_count = 0;  // distinct contents, i.e. shard files written
};

// Version 2: shards/<p>/<h>.bin with h the short digest text and p its first two characters.
expected<ShardsV2, ToolError> write_shards_v2(const ResourceBundle& bundle, OutputTree& tree,
                                              std::size_t jobs = 1);

}  // namespace wendlecrow::tools
