#include "wendlecrow/tools/packsplit/shards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <unordered_set>
#include <variant>

#include "wendlecrow/common/parallel.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/tools/packsplit/fs.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using common::quoted_debug;

fs::Place place_in(bool new_directory) {
  return new_directory ? fs::Place::InNewDirectory : fs::Place::MayBeTaken;
}

// Creates <output>/shards; tells whether it is new.
expected<fs::Place, ToolError> create_shard_dir(const std::filesystem::path& dir) {
  auto made = fs::create_dir_all(dir);
  if (!made) {
    return validation_error(
        fmt::format("create shards dir {}: {}", quoted_debug(dir), made.error().message()));
  }
  return place_in(*made);
}

expected<void, ToolError> write_shard_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes, fs::Place place) {
  if (auto written = fs::write_file(path, bytes, place); !written) {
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

using BundleEntry = BundleFiles::value_type;

// The bundle's entries in bundle order, for handing out by index.
std::vector<const BundleEntry*> entries_in_order(const ResourceBundle& bundle) {
  std::vector<const BundleEntry*> entries;
  entries.reserve(bundle.files.size());
  for (const auto& entry : bundle.files) entries.push_back(&entry);
  return entries;
}

// The SHA-256 of every resource, in bundle order, hashed on `jobs` threads.
std::vector<manifest::Sha256Digest> hash_all(const std::vector<const BundleEntry*>& entries,
                                             std::size_t jobs) {
  std::vector<manifest::Sha256Digest> digests(entries.size());
  (void)common::for_each_ordered(
      jobs, entries.size(),
      [&](std::size_t i) -> expected<manifest::Sha256Digest, ToolError> {
        return manifest::sha256(entries[i]->second);
      },
      [&](std::size_t i, manifest::Sha256Digest&& digest) -> expected<void, ToolError> {
        digests[i] = digest;
        return {};
      });
  return digests;
}

// A shard to write: the first resource in bundle order with its content, and its digest, which
// names the file. Paths are made by the worker that writes the shard, so that no list of 100k
// paths is held next to the bundle.
struct UniqueShard {
  const BundleEntry* entry;
  const manifest::Sha256Digest* digest;
};

// Where a shard goes and what may be there already.
struct ShardTarget {
  std::filesystem::path path;
  fs::Place place;
};

// Writes the unique shards on `jobs` threads. `prepare` runs on the worker before the write
// (creating a prefix directory) and returns the shard's ShardTarget; a failure reported is the
// first in bundle order, as a sequential writer would meet it. Progress advances by the
// resources each shard stands for.
template <class Prepare>
expected<void, ToolError> write_unique_shards(const std::vector<UniqueShard>& shards,
                                              const std::vector<std::uint64_t>& resources_up_to,
                                              std::size_t jobs, Prepare prepare) {
  return common::for_each_ordered(
      jobs, shards.size(),
      [&](std::size_t i) -> expected<std::monostate, ToolError> {
        auto target = prepare(shards[i]);
        if (!target) return unexpected(std::move(target).error());
        if (auto ok = write_shard_file(target->path, shards[i].entry->second, target->place); !ok) {
          return unexpected(std::move(ok).error());
        }
        return std::monostate{};
      },
      [&](std::size_t i, std::monostate&&) -> expected<void, ToolError> {
        progress::advance(resources_up_to[i + 1] - resources_up_to[i]);
        return {};
      });
}

}  // namespace

std::string hex_encode_16(const ShardDigest& digest) {
  return common::hex_lower(digest.data(), digest.size());
}

expected<std::map<std::string, manifest::ShardEntry>, ToolError> write_shards(
    const ResourceBundle& bundle, const std::filesystem::path& output, std::size_t jobs) {
  const auto place = create_shard_dir(output / "shards");
  if (!place) return unexpected(place.error());
  progress::stage("writing shards", bundle.files.size());
  const auto entries = entries_in_order(bundle);
  const auto digests = hash_all(entries, jobs);

  std::unordered_set<std::string> written;
  std::map<std::string, manifest::ShardEntry> shards;
  std::vector<UniqueShard> unique;
  unique.reserve(entries.size());
  std::vector<std::uint64_t> resources_up_to{0};
  resources_up_to.reserve(entries.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, bytes] = *entries[i];
    std::string digest = common::hex_lower(digests[i].data(), digests[i].size());
    std::string url = fmt::format("shards/{}.bin", digest);
    if (written.insert(digest).second) {
      unique.push_back(UniqueShard{entries[i], &digests[i]});
      resources_up_to.push_back(i + 1);
    }
    resources_up_to.back() = i + 1;
    shards.insert_or_assign(manifest::format_shard_key(key.namespace_, key.file_id),
                            manifest::ShardEntry{std::move(digest), bytes.size(), std::move(url)});
  }
  auto ok = write_unique_shards(unique, resources_up_to, jobs,
                                [&](const UniqueShard& shard) -> expected<ShardTarget, ToolError> {
                                  const std::string digest =
                                      common::hex_lower(shard.digest->data(), shard.digest->size());
                                  return ShardTarget{output / "shards" / (digest + ".bin"), *place};
                                });
  if (!ok) return unexpected(std::move(ok).error());
  return shards;
}

expected<ShardsV2, ToolError> write_shards_v2(const ResourceBundle& bundle,
                                              const std::filesystem::path& output,
                                              std::size_t jobs) {
  const std::filesystem::path dir = output / "shards";
  if (auto made = create_shard_dir(dir); !made) return unexpected(std::move(made).error());
  progress::stage("writing shards", bundle.files.size());
  const auto entries = entries_in_order(bundle);
  const auto digests = hash_all(entries, jobs);

  std::unordered_set<ShardDigest, ShortDigestHash> written;
  ShardsV2 result;
  std::vector<UniqueShard> unique;
  unique.reserve(entries.size());
  std::vector<std::uint64_t> resources_up_to{0};
  resources_up_to.reserve(entries.size() + 1);
  std::vector<manifest::CatalogEntry>* current = nullptr;
  const std::string* current_namespace = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, bytes] = *entries[i];
    ShardDigest digest;
    std::copy_n(digests[i].begin(), digest.size(), digest.begin());
    if (written.insert(digest).second) {
      unique.push_back(UniqueShard{entries[i], &digests[i]});
      resources_up_to.push_back(i + 1);
    }
    resources_up_to.back() = i + 1;
    // Bundle order groups each namespace's resources, so the list lookup happens once per
    // namespace.
    if (current_namespace == nullptr || *current_namespace != key.namespace_) {
      current = &result.entries[key.namespace_];
      current_namespace = &key.namespace_;
    }
    current->push_back(manifest::CatalogEntry{key.file_id, digest, bytes.size()});
  }
  // Each of the 256 prefix directories is created by the first shard that needs it; a worker
  // that finds it not yet made makes it itself (an existing directory is accepted), so a failure
  // is met at the same shard as in a sequential run. A directory made by this bake holds no
  // earlier shard to compare with.
  enum : std::uint8_t { kUnknown, kNew, kExisting };
  std::array<std::atomic<std::uint8_t>, 256> prefixes{};
  auto ok = write_unique_shards(
      unique, resources_up_to, jobs,
      [&](const UniqueShard& shard) -> expected<ShardTarget, ToolError> {
        const std::string h = common::hex_lower(shard.digest->data(), ShardDigest().size());
        const std::filesystem::path prefix_dir = dir / h.substr(0, 2);
        std::filesystem::path path = prefix_dir / (h + ".bin");
        auto& state = prefixes[shard.digest->front()];
        const std::uint8_t known = state.load(std::memory_order_acquire);
        if (known != kUnknown) return ShardTarget{std::move(path), place_in(known == kNew)};
        auto made = fs::create_dir_all(prefix_dir);
        if (!made) {
          return validation_error(fmt::format("create shard prefix dir {}: {}",
                                              quoted_debug(prefix_dir), made.error().message()));
        }
        // Of two workers racing here only one made the directory; the other sees it existing,
        // which costs it a comparison, never a wrong answer.
        state.store(*made ? kNew : kExisting, std::memory_order_release);
        return ShardTarget{std::move(path), place_in(*made)};
      });
  if (!ok) return unexpected(std::move(ok).error());
  result.unique_count = written.size();
  return result;
}

}  // namespace wendlecrow::tools
