#include "wendlecrow/tools/packsplit/shards.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <unordered_set>
#include <variant>

#include "wendlecrow/common/parallel.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using BundleEntry = BundleFiles::value_type;

// Creates <output>/shards; tells whether it is new.
expected<Place, ToolError> create_shard_dir(OutputTree& tree) {
  const std::filesystem::path dir = tree.path(manifest::SHARDS_DIR);
  auto made = tree.create_dir_all(dir);
  if (!made) return io_failure("create shards dir", dir, made.error());
  return place_in(*made);
}

// Where a shard goes and what may be there already.
struct ShardTarget {
  std::filesystem::path path;
  Place place;
};

expected<void, ToolError> write_shard_file(OutputTree& tree, const ShardTarget& target,
                                           std::span<const std::uint8_t> bytes) {
  auto written = tree.write_file(target.path, bytes, target.place);
  if (!written) return io_failure("write", target.path, written.error().error);
  return {};
}

// Digests are already uniformly distributed: their first bytes are a good hash.
struct DigestHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& digest) const {
    std::size_t value;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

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

// The shard stage for one layout. `Layout` says what identifies a content (`Key`, made by
// `key_of` from the SHA-256), records every resource in bundle order (`record`) and, on the
// worker that writes a shard, prepares its directory and names its file (`target`). Returns the
// number of distinct contents. A failure reported is the first in bundle order, as a sequential
// writer would meet it; progress advances by the resources each shard stands for.
template <class Layout>
expected<std::uint64_t, ToolError> write_distinct_contents(const ResourceBundle& bundle,
                                                           OutputTree& tree, std::size_t jobs,
                                                           Layout& layout) {
  ASSIGN_OR_RETURN(const Place shard_dir, create_shard_dir(tree));
  progress::stage("writing shards", bundle.files.size());
  const auto entries = entries_in_order(bundle);
  const auto digests = hash_all(entries, jobs);

  std::unordered_set<typename Layout::Key, DigestHash> seen;
  std::vector<UniqueShard> unique;
  unique.reserve(entries.size());
  std::vector<std::uint64_t> resources_up_to{0};
  resources_up_to.reserve(entries.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (seen.insert(Layout::key_of(digests[i])).second) {
      unique.push_back(UniqueShard{entries[i], &digests[i]});
      resources_up_to.push_back(i + 1);
    }
    resources_up_to.back() = i + 1;
    layout.record(*entries[i], digests[i]);
  }
  RETURN_IF_ERROR(common::for_each_ordered(
      jobs, unique.size(),
      [&](std::size_t i) -> expected<std::monostate, ToolError> {
        ASSIGN_OR_RETURN(const ShardTarget target, layout.target(*unique[i].digest, shard_dir));
        RETURN_IF_ERROR(write_shard_file(tree, target, unique[i].entry->second));
        return std::monostate{};
      },
      [&](std::size_t i, std::monostate&&) -> expected<void, ToolError> {
        progress::advance(resources_up_to[i + 1] - resources_up_to[i]);
        return {};
      }));
  return seen.size();
}

std::string full_hex(const manifest::Sha256Digest& digest) {
  return common::hex_lower(digest.data(), digest.size());
}

ShardDigest short_digest(const manifest::Sha256Digest& digest) {
  ShardDigest out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// shards/<sha256>.bin in the shards directory; the manifest lists every resource by shard key.
class FlatLayout {
 public:
  using Key = manifest::Sha256Digest;
  static Key key_of(const manifest::Sha256Digest& digest) { return digest; }

  explicit FlatLayout(OutputTree& tree) : tree_(tree) {}

  void record(const BundleEntry& entry, const manifest::Sha256Digest& digest) {
    const auto& [key, bytes] = entry;
    std::string hex = full_hex(digest);
    std::string url = manifest::flat_shard_path(hex);
    shards_.insert_or_assign(manifest::format_shard_key(key.namespace_, key.file_id),
                             manifest::ShardEntry{std::move(hex), bytes.size(), std::move(url)});
  }

  expected<ShardTarget, ToolError> target(const manifest::Sha256Digest& digest,
                                          Place shard_dir) const {
    return ShardTarget{tree_.path(manifest::flat_shard_path(full_hex(digest))), shard_dir};
  }

  std::map<std::string, manifest::ShardEntry> take() { return std::move(shards_); }

 private:
  OutputTree& tree_;
  std::map<std::string, manifest::ShardEntry> shards_;
};

// shards/<pp>/<short>.bin; the catalogs list every resource by namespace.
class PrefixedLayout {
 public:
  using Key = ShardDigest;
  static Key key_of(const manifest::Sha256Digest& digest) { return short_digest(digest); }

  explicit PrefixedLayout(OutputTree& tree) : tree_(tree) {}

  void record(const BundleEntry& entry, const manifest::Sha256Digest& digest) {
    const auto& [key, bytes] = entry;
    // Bundle order groups each namespace's resources, so the list lookup happens once per
    // namespace.
    if (current_namespace_ == nullptr || *current_namespace_ != key.namespace_) {
      current_ = &entries_[key.namespace_];
      current_namespace_ = &key.namespace_;
    }
    current_->push_back(manifest::CatalogEntry{key.file_id, short_digest(digest), bytes.size()});
  }

  // Each of the 256 prefix directories is created by the first shard that needs it; a worker
  // that finds it not yet made makes it itself (an existing directory is accepted), so a failure
  // is met at the same shard as in a sequential run. A directory made by this bake holds no
  // earlier shard to compare with.
  expected<ShardTarget, ToolError> target(const manifest::Sha256Digest& digest, Place) {
    const ShardDigest name = short_digest(digest);
    std::filesystem::path path = tree_.path(manifest::prefixed_shard_path(name));
    auto& state = prefixes_[name.front()];
    const std::uint8_t known = state.load(std::memory_order_acquire);
    if (known != kUnknown) return ShardTarget{std::move(path), place_in(known == kNew)};
    const std::filesystem::path dir = tree_.path(manifest::shard_prefix_dir(name.front()));
    auto made = tree_.create_dir_all(dir);
    if (!made) return io_failure("create shard prefix dir", dir, made.error());
    // Of two workers racing here only one made the directory; the other sees it existing,
    // which costs it a comparison, never a wrong answer.
    state.store(*made ? kNew : kExisting, std::memory_order_release);
    return ShardTarget{std::move(path), place_in(*made)};
  }

  EntryMap take() { return std::move(entries_); }

 private:
  enum : std::uint8_t { kUnknown, kNew, kExisting };

  OutputTree& tree_;
  EntryMap entries_;
  std::vector<manifest::CatalogEntry>* current_ = nullptr;
  const std::string* current_namespace_ = nullptr;
  std::array<std::atomic<std::uint8_t>, 256> prefixes_{};
};

}  // namespace

expected<std::map<std::string, manifest::ShardEntry>, ToolError> write_shards(
    const ResourceBundle& bundle, OutputTree& tree, std::size_t jobs) {
  FlatLayout layout(tree);
  RETURN_IF_ERROR(write_distinct_contents(bundle, tree, jobs, layout));
  return layout.take();
}

expected<ShardsV2, ToolError> write_shards_v2(const ResourceBundle& bundle, OutputTree& tree,
                                              std::size_t jobs) {
  PrefixedLayout layout(tree);
  ASSIGN_OR_RETURN(const std::uint64_t unique_count,
                   write_distinct_contents(bundle, tree, jobs, layout));
  return ShardsV2{layout.take(), unique_count};
}

}  // namespace wendlecrow::tools
