// WcaReader over an arbitrary file: open it, read the index records (at most MAX_POSITIONS, so a
// huge claimed count cannot stall the run) and look every record's key up. Checked besides
// crashes: an archive that opened has every index record inside the file; and when the index is
// well formed (each span's records carry its namespace, with strictly ascending file ids), a
// lookup finds exactly the record it was taken from.
//
// A compressed entry may legitimately expand by about 30 000 times (a 4-byte zstd block can
// stand for 128 KiB), so a 14 KiB archive with 40 records of one such frame makes the reader
// produce 15 GiB (corpus/wca_reader/expanding_frames): correct, but far beyond the 2 s an input
// may take, at several nanoseconds per byte in this instrumented build. The lookups of one input
// therefore share a budget of bytes the reader may have to allocate and produce; a lookup that
// could exceed what is left is skipped.
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "fuzz_support.hpp"
#include "wendlecrow/dat/archive_reader.hpp"

namespace {

using namespace wendlecrow;

constexpr std::uint32_t MAX_POSITIONS = 4096;
constexpr std::uint64_t LOOKUP_BUDGET = std::uint64_t{128} << 20;
constexpr std::uint64_t ZSTD_BLOCK_MAX = std::uint64_t{128} << 10;

// The most bytes reading `entry` can cost: its stored bytes, and for a compressed one the output
// of at most one full zstd block per 3 stored bytes, never beyond the recorded size.
std::uint64_t read_cost(const dat::WcaEntry& entry) {
  if (!entry.compressed()) return entry.comp_size;
  return entry.comp_size +
         std::min<std::uint64_t>(entry.size, (entry.comp_size / 3 + 1) * ZSTD_BLOCK_MAX);
}

// A lookup of file id F returns some record with file id F: its cost is at most the largest.
std::unordered_map<std::uint32_t, std::uint64_t> lookup_costs(
    const std::vector<dat::WcaEntry>& entries) {
  std::unordered_map<std::uint32_t, std::uint64_t> costs;
  for (const dat::WcaEntry& entry : entries) {
    std::uint64_t& cost = costs[entry.file_id];
    cost = std::max(cost, read_cost(entry));
  }
  return costs;
}

bool well_formed(const dat::WcaReader& reader, const std::vector<dat::WcaEntry>& entries) {
  if (entries.size() != reader.header().entry_count) return false;
  for (const dat::WcaNamespaceIndexEntry& span : reader.spans()) {
    for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count; ++i) {
      if (entries[i].namespace_ != span.namespace_) return false;
      if (i > span.start_index && entries[i - 1].file_id >= entries[i].file_id) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reader = dat::WcaReader::open(fuzz::scratch_file(fuzz::input_bytes(data, size)));
  if (!reader) return 0;
  const std::uint32_t positions = std::min(reader->header().entry_count, MAX_POSITIONS);
  std::vector<dat::WcaEntry> entries;
  for (std::uint32_t i = 0; i < positions; ++i) {
    auto entry = reader->read_entry_at(i);
    fuzz::check(entry.has_value(), "every index record of an opened archive can be read");
    entries.push_back(*entry);
  }
  const bool sound_index = well_formed(*reader, entries);
  const auto costs = lookup_costs(entries);
  std::uint64_t budget = LOOKUP_BUDGET;
  for (const dat::WcaEntry& entry : entries) {
    const auto namespace_ = entry.namespace_id();
    if (!namespace_) continue;
    // The direct read of a sound index reads this same record again.
    const std::uint64_t cost = costs.at(entry.file_id) * (sound_index ? 2 : 1);
    if (cost > budget) continue;
    budget -= cost;
    const auto found = reader->get_file_in_namespace(namespace_->as_str(), entry.file_id);
    if (!sound_index) continue;
    const auto direct = reader->read_entry_data(entry);
    fuzz::check(found.has_value() == direct.has_value(), "lookup finds its record");
    if (found) {
      fuzz::check(*found == *direct, "lookup returns its record's bytes");
    } else {
      fuzz::check(found.error().message() == direct.error().message(),
                  "lookup fails as its record");
    }
  }
  return 0;
}
