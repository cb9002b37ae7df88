/*
 * Checks a baked tree's packs against their index. The index itself is first fetched and compared
 * with the manifest, then its entries are matched with the catalogs, grouped by pack and joined
 * into larger reads, and lastly the entries' bytes are hashed out of the reads that hold them. An
 * index that cannot be fetched or decoded ends the check, while a bad entry or a failed read is
 * reported and the rest goes on.
 */
#include "wendlecrow/tools/verify_packs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::ByteRange;
using manifest::FetchRequest;
using manifest::FetchResult;
using manifest::PackEntry;
using manifest::PackIndex;

std::string digest_text(const manifest::ShardDigest& digest) {
  return common::hex_lower(digest.data(), digest.size());
}

// One read of a pack: a range and the entries that lie inside it, in offset order.
struct PackRead {
  std::uint32_t pack = 0;
  ByteRange range;
  // Empty for a read made only to reach the end of a pack.
  std::vector<const PackEntry*> entries;
};

// What one read found: why it failed, or the entries whose bytes are wrong.
struct ReadOutcome {
  std::optional<std::string> failure;
  std::vector<std::string> mismatches;
};

class PackChecker {
 public:
  PackChecker(manifest::TreeSource& source, const manifest::BakedTree& tree)
      : source_(source), tree_(tree) {}

  PackCheck run() {
    if (!tree_.packs) return {};
    progress::stage("verify pack index");
    std::optional<PackIndex> index = read_index();
    if (!index) return std::move(result_);
    check_reads(*index, plan_reads(*index));
    // The index is handed over only now, since the reads point into its entries and check_reads
    // takes the pack digests from it.
    result_.index = std::move(index);
    return std::move(result_);
  }

 private:
  void report(std::string path, std::string message) {
    result_.report(std::move(path), std::move(message));
  }

  // Reports a fault of the index, after which nothing of it is used.
  std::nullopt_t refuse_index(std::string message) {
    report(tree_.packs->url, std::move(message));
    return std::nullopt;
  }

  std::optional<PackIndex> read_index() {
    const manifest::PackIndexRef& ref = *tree_.packs;
    const auto bytes =
        fetch_named_file(source_, result_, ref.url, ref.size, ref.sha256, "the manifest");
    if (!bytes) return std::nullopt;
    auto index = manifest::decode_pack_index(*bytes);
    if (!index) return refuse_index("not a readable pack index: " + index.error());
    return std::move(*index);
  }

  // The entries worth reading, by pack: each must be a content the catalogs list, with their size.
  std::vector<std::vector<const PackEntry*>> entries_by_pack(const PackIndex& index) {
    // The keys are views of the digests in tree_. Where a digest is listed twice, emplace keeps
    // the first size.
    std::unordered_map<std::string_view, std::uint64_t> sizes;
    for (const manifest::TreeResource& resource : tree_.resources) {
      sizes.emplace(resource.digest, resource.size);
    }
    std::vector<std::vector<const PackEntry*>> by_pack(index.packs.size());
    for (const PackEntry& entry : index.entries) {
      const std::string digest = digest_text(entry.digest);
      const auto listed = sizes.find(digest);
      if (listed == sizes.end()) {
        report(tree_.packs->url, fmt::format("entry {} is a content no catalog lists", digest));
      } else if (listed->second != entry.length) {
        report(tree_.packs->url, fmt::format("entry {} is {} bytes long, the catalogs list {}",
                                             digest, entry.length, listed->second));
      } else {
        by_pack[entry.pack].push_back(&entry);
      }
    }
    return by_pack;
  }

  // Each pack's entries in offset order, neighbours joined into reads of at most PACK_READ_BYTES;
  // the pack's last byte is always read, so that a pack shorter than the index says is found.
  std::vector<PackRead> plan_reads(const PackIndex& index) {
    auto by_pack = entries_by_pack(index);
    std::vector<PackRead> reads;
    for (std::uint32_t pack = 0; pack < by_pack.size(); ++pack) {
      auto& entries = by_pack[pack];
      // add_entry needs offsets that do not fall: it extends the last read only at its end, never
      // at its start.
      std::sort(entries.begin(), entries.end(), [](const PackEntry* a, const PackEntry* b) {
        return std::tie(a->offset, a->length) < std::tie(b->offset, b->length);
      });
      // Marks where this pack's reads begin, so that its first entry is not joined to the last
      // read of the pack before.
      const std::size_t first = reads.size();
      for (const PackEntry* entry : entries) add_entry(reads, first, pack, *entry);
      read_pack_end(reads, first, pack, index.packs[pack].size);
    }
    return reads;
  }

  // Example: with a last read of bytes 100 to 200 and a gap limit of 50, an entry at 250 joins it
  // if the joined size fits, and one at 251 starts a new read. The bytes of a gap are fetched but
  // not checked. An entry longer than PACK_READ_BYTES gets a read of its own at full length.
  static void add_entry(std::vector<PackRead>& reads, std::size_t pack_first, std::uint32_t pack,
                        const PackEntry& entry) {
    const std::uint64_t end = entry.offset + entry.length;
    if (reads.size() > pack_first) {
      PackRead& last = reads.back();
      const std::uint64_t last_end = last.range.offset + last.range.length;
      // An entry may end inside the last read: one of 120 to 150 in a read of 100 to 200 must not
      // shorten it to 150.
      const std::uint64_t joined_end = std::max(last_end, end);
      if (entry.offset <= last_end + PACK_READ_GAP &&
          joined_end - last.range.offset <= PACK_READ_BYTES) {
        last.range.length = joined_end - last.range.offset;
        last.entries.push_back(&entry);
        return;
      }
    }
    reads.push_back({pack, {entry.offset, entry.length}, {&entry}});
  }

  // Example: for a pack of 1000 bytes, a last read of 0 to 900 grows to 1000 if that fits
  // PACK_READ_BYTES; if not, a read of the single byte 999 is added. A pack with no accepted
  // entries gets just that one byte.
  static void read_pack_end(std::vector<PackRead>& reads, std::size_t pack_first,
                            std::uint32_t pack, std::uint64_t size) {
    if (reads.size() > pack_first) {
      ByteRange& last = reads.back().range;
      if (last.offset + last.length == size) return;
      if (size - last.offset <= PACK_READ_BYTES) {
        last.length = size - last.offset;
        return;
      }
    }
    reads.push_back({pack, {size - 1, 1}, {}});
  }

  void check_reads(const PackIndex& index, const std::vector<PackRead>& reads) {
    std::vector<FetchRequest> requests;
    requests.reserve(reads.size());
    for (const PackRead& read : reads) {
      requests.emplace_back(manifest::pack_path(index.packs[read.pack].sha256), read.range);
    }
    progress::stage("verify packs", requests.size());
    // Filled by position as the answers come and reported after fetch_all returns, so the reports
    // follow the plan and not the order of arrival.
    std::vector<ReadOutcome> outcomes(reads.size());
    source_.fetch_all(requests, [&](std::size_t i, FetchResult bytes) {
      progress::advance();
      if (!bytes) {
        outcomes[i].failure = std::move(bytes).error().message;
        return;
      }
      result_.bytes += bytes->size();
      outcomes[i].mismatches = mismatches(reads[i], *bytes);
    });
    report_outcomes(requests, reads, outcomes);
  }

  // The entries of `read` whose bytes do not have their digest.
  static std::vector<std::string> mismatches(const PackRead& read,
                                             std::span<const std::uint8_t> bytes) {
    std::vector<std::string> found;
    for (const PackEntry* entry : read.entries) {
      // Entry offsets count from the start of the pack, the bytes from the start of the read: an
      // entry at 250 in a read from 100 begins at byte 150.
      const auto content = bytes.subspan(entry->offset - read.range.offset, entry->length);
      const std::string digest = digest_text(entry->digest);
      // An entry's digest may be shorter than a full SHA-256, so it has to match only the start of
      // it.
      if (const std::string sha256 = manifest::sha256_hex(content); !sha256.starts_with(digest)) {
        found.push_back(fmt::format("{} bytes at offset {}: SHA-256 {} does not match entry {}",
                                    entry->length, entry->offset, sha256, digest));
      }
    }
    return found;
  }

  // In read order; of the reads of a pack that failed, the first only (a missing or short pack
  // fails every read that reaches past its end).
  void report_outcomes(const std::vector<FetchRequest>& requests,
                       const std::vector<PackRead>& reads, std::vector<ReadOutcome>& outcomes) {
    // Both start empty, which differs from pack 0 too. Remembering one pack is enough because
    // plan_reads puts the reads of a pack next to each other.
    std::optional<std::uint32_t> failed_pack, read_pack;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const std::string& path = requests[i].path;
      ReadOutcome& outcome = outcomes[i];
      if (outcome.failure) {
        if (failed_pack != reads[i].pack) report(path, std::move(*outcome.failure));
        failed_pack = reads[i].pack;
        continue;
      }
      // Counts a pack once, at its first read that succeeds: reads of packs 0, 0 and 1 with only
      // the second failing give two files.
      if (read_pack != reads[i].pack) ++result_.files;
      read_pack = reads[i].pack;
      for (std::string& mismatch : outcome.mismatches) report(path, std::move(mismatch));
    }
  }

  manifest::TreeSource& source_;
  const manifest::BakedTree& tree_;
  PackCheck result_;
};

}  // namespace

PackCheck check_packs(manifest::TreeSource& source, const manifest::BakedTree& tree) {
  return PackChecker(source, tree).run();
}

}  // namespace wendlecrow::tools
