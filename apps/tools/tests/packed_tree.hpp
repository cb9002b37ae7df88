// Test support for trees with packs, written by hand so that the readers' tests do not depend on
// the bake's pack writer: every distinct non-empty content of a baked version 2 tree goes into
// packs (their bytes back to back, in digest order, split into `pack_count` packs), the index is
// written beside them and manifest.json gains its "packs" member.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::tools::test {

// Writes `bytes` as an index under their digest and points the manifest of the tree at `root` at
// it (replacing any "packs" member the manifest has). Returns the index's path in the tree.
inline std::string write_pack_index_bytes(const std::filesystem::path& root,
                                          const std::vector<std::uint8_t>& bytes) {
  const auto digest = manifest::sha256(bytes);
  const std::string path = manifest::pack_index_path(digest);
  std::filesystem::create_directories((root / path).parent_path());
  testing::write_file(root / path, bytes);
  const std::string text = testing::read_text(root / "manifest.json");
  const auto packs = text.find(",\n  \"packs\"");
  const auto close = text.rfind("\n}");
  const std::string member =
      fmt::format(",\n  \"packs\": {{\"url\": \"{}\", \"size\": {}, \"sha256\": \"{}\"}}", path,
                  bytes.size(), common::hex_lower(digest.data(), digest.size()));
  testing::write_file(root / "manifest.json",
                      text.substr(0, std::min(packs, close)) + member + text.substr(close));
  return path;
}

inline std::string write_pack_index(const std::filesystem::path& root,
                                    const manifest::PackIndex& index) {
  return write_pack_index_bytes(root, manifest::encode_pack_index(index));
}

// Packs the tree at `root` as the header comment says; returns the index.
inline manifest::PackIndex add_packs(const std::filesystem::path& root, std::size_t pack_count) {
  auto source = manifest::open_directory_source(root.string());
  const manifest::BakedTree tree = manifest::load_tree(*source);
  EXPECT_TRUE(tree.problems.empty());
  std::map<manifest::ShardDigest, std::string> shards;  // the distinct non-empty contents
  for (const auto& resource : tree.resources) {
    if (resource.size == 0) continue;
    manifest::ShardDigest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
      digest[i] =
          static_cast<std::uint8_t>(std::stoi(resource.digest.substr(2 * i, 2), nullptr, 16));
    }
    shards.emplace(digest, resource.shard);
  }
  const std::size_t per_pack = (shards.size() + pack_count - 1) / pack_count;
  std::vector<std::vector<std::uint8_t>> packs(pack_count);
  std::vector<std::vector<manifest::PackEntry>> entries(pack_count);
  std::size_t n = 0;
  for (const auto& [digest, shard] : shards) {
    auto& pack = packs[n++ / per_pack];
    const auto bytes = testing::read_file(root / shard);
    entries[(n - 1) / per_pack].push_back({digest, 0, pack.size(), bytes.size()});
    pack.insert(pack.end(), bytes.begin(), bytes.end());
  }
  // The pack table is in digest order: number the packs by their place in it.
  std::map<manifest::Sha256Digest, std::size_t> by_digest;
  for (std::size_t p = 0; p < pack_count; ++p) by_digest.emplace(manifest::sha256(packs[p]), p);
  manifest::PackIndex index;
  for (const auto& [digest, p] : by_digest) {
    const auto position = static_cast<std::uint32_t>(index.packs.size());
    index.packs.push_back({digest, packs[p].size()});
    std::filesystem::create_directories(root / "packs");
    testing::write_file(root / manifest::pack_path(digest), packs[p]);
    for (auto entry : entries[p]) {
      entry.pack = position;
      index.entries.push_back(entry);
    }
  }
  std::sort(index.entries.begin(), index.entries.end(),
            [](const auto& a, const auto& b) { return a.digest < b.digest; });
  write_pack_index(root, index);
  return index;
}

}  // namespace wendlecrow::tools::test
