// WcaReader over an arbitrary file: open it, read the index records (at most MAX_POSITIONS, so a
// huge claimed count cannot stall the run) and look every record's key up. Checked besides
// crashes: an archive that opened has every index record inside the file; and when the index is
// well formed (each span's records carry its namespace, with strictly ascending file ids), a
// lookup finds exactly the record it was taken from.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "wendlecrow/dat/archive_reader.hpp"

namespace {

using namespace wendlecrow;

constexpr std::uint32_t MAX_POSITIONS = 4096;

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
  for (const dat::WcaEntry& entry : entries) {
    const auto namespace_ = entry.namespace_id();
    if (!namespace_) continue;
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
