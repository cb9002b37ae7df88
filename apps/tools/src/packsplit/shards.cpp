#include "wendlecrow/tools/packsplit/shards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <unordered_set>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/tools/packsplit/fs.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using common::quoted_debug;

expected<std::filesystem::path, ToolError> create_shard_dir(const std::filesystem::path& output) {
  std::filesystem::path dir = output / "shards";
  if (auto made = fs::create_dir_all(dir); !made) {
    return validation_error(
        fmt::format("create shards dir {}: {}", quoted_debug(dir), made.error().message()));
  }
  return dir;
}

expected<void, ToolError> write_shard_file(const std::filesystem::path& path,
                                           const std::vector<std::uint8_t>& bytes) {
  if (auto written = fs::write_file(path, bytes); !written) {
    return validation_error(
        fmt::format("write {}: {}", quoted_debug(path), written.error().error.message()));
  }
  return {};
}

struct ShortDigestHash {
  std::size_t operator()(const ShardDigest& digest) const {
    std::size_t value;  // the digest is already uniformly distributed
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

}  // namespace

std::string hex_encode_16(const ShardDigest& digest) {
  return common::hex_lower(digest.data(), digest.size());
}

expected<std::map<std::string, manifest::ShardEntry>, ToolError> write_shards(
    const ResourceBundle& bundle, const std::filesystem::path& output) {
  if (auto dir = create_shard_dir(output); !dir) return unexpected(std::move(dir).error());
  std::unordered_set<std::string> written;
  std::map<std::string, manifest::ShardEntry> shards;
  progress::stage("writing shards", bundle.files.size());
  for (const auto& [key, bytes] : bundle.files) {
    std::string digest = manifest::sha256_hex(bytes);
    std::string url = fmt::format("shards/{}.bin", digest);
    if (written.insert(digest).second) {
      if (auto ok = write_shard_file(output / url, bytes); !ok)
        return unexpected(std::move(ok).error());
    }
    shards.insert_or_assign(manifest::format_shard_key(key.namespace_, key.file_id),
                            manifest::ShardEntry{std::move(digest), bytes.size(), std::move(url)});
    progress::advance();
  }
  return shards;
}

expected<ShardsV2, ToolError> write_shards_v2(const ResourceBundle& bundle,
                                              const std::filesystem::path& output) {
  auto dir = create_shard_dir(output);
  if (!dir) return unexpected(std::move(dir).error());
  std::unordered_set<ShardDigest, ShortDigestHash> written;
  std::bitset<256> prefixes_made;
  ShardsV2 result;
  progress::stage("writing shards", bundle.files.size());
  std::vector<manifest::CatalogEntry>* current = nullptr;
  const std::string* current_namespace = nullptr;
  for (const auto& [key, bytes] : bundle.files) {
    const manifest::Sha256Digest full = manifest::sha256(bytes);
    ShardDigest digest;
    std::copy_n(full.begin(), digest.size(), digest.begin());
    if (written.insert(digest).second) {
      const std::string h = hex_encode_16(digest);
      const std::filesystem::path prefix_dir = *dir / h.substr(0, 2);
      // Each of the 256 prefix directories needs creating only once per run.
      if (!prefixes_made.test(digest[0])) {
        if (auto made = fs::create_dir_all(prefix_dir); !made) {
          return validation_error(fmt::format("create shard prefix dir {}: {}",
                                              quoted_debug(prefix_dir), made.error().message()));
        }
        prefixes_made.set(digest[0]);
      }
      if (auto ok = write_shard_file(prefix_dir / (h + ".bin"), bytes); !ok) {
        return unexpected(std::move(ok).error());
      }
    }
    // Bundle order groups each namespace's resources, so the list lookup happens once per
    // namespace.
    if (current_namespace == nullptr || *current_namespace != key.namespace_) {
      current = &result.entries[key.namespace_];
      current_namespace = &key.namespace_;
    }
    current->push_back(manifest::CatalogEntry{key.file_id, digest, bytes.size()});
    progress::advance();
  }
  result.unique_count = written.size();
  return result;
}

}  // namespace wendlecrow::tools
