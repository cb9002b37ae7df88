// Field-by-field coding of the three WCA records (layout table in archive.hpp).
#include <algorithm>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/dat/archive.hpp"

namespace wendlecrow::dat {
namespace {

using common::append_bytes;
using common::append_le;
using common::Cursor;
using common::ReadResult;
using common::Record;

// Reads a fixed-width byte array field (magic, namespace) as it stands.
template <std::size_t N>
auto array_field(std::array<std::uint8_t, N>& out) {
  // The returned reader holds a reference to `out`, so the record being filled must outlive it;
  // `read` runs it within the chain that fills its local record.
  return [&out](Cursor& cursor) -> ReadResult<void> {
    // Input too short for N bytes returns here, before the copy, so `out` keeps its previous
    // contents.
    ASSIGN_OR_RETURN(auto bytes, cursor.take(N));
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return {};
  };
}

}  // namespace

// The braces fill the fields by position. `metadata_size` has to cover the table's 4-byte count as
// well as its records, because the reader finds the table at `index_offset - metadata_size`.
WcaHeader WcaHeader::current(std::uint32_t entry_count, std::uint64_t index_offset,
                             std::uint32_t metadata_size) {
  return {WCA_MAGIC, WCA_VERSION, entry_count, index_offset, metadata_size};
}

// Decodes without judging: a wrong magic or version still succeeds here, and `read_header` rejects
// it afterwards.
ReadResult<WcaHeader> WcaHeader::read(Cursor& cursor) {
  WcaHeader h;
  return Record(cursor, "WcaHeader")
      .field_with("magic", array_field(h.magic))
      .field("version", h.version)
      .field("entry_count", h.entry_count)
      .field("index_offset", h.index_offset)
      .field("metadata_size", h.metadata_size)
      .result(std::move(h));
}

// The append order is the stored layout, so it must change together with the chain in `read`.
void WcaHeader::append_to(std::vector<std::uint8_t>& out) const {
  append_bytes(out, magic);
  append_le(out, version);
  append_le(out, entry_count);
  append_le(out, index_offset);
  append_le(out, metadata_size);
}

ReadResult<WcaNamespaceIndexEntry> WcaNamespaceIndexEntry::read(Cursor& cursor) {
  WcaNamespaceIndexEntry e;
  return Record(cursor, "WcaNamespaceIndexEntry")
      .field_with("namespace", array_field(e.namespace_))
      .field("start_index", e.start_index)
      .field("entry_count", e.entry_count)
      .result(std::move(e));
}

void WcaNamespaceIndexEntry::append_to(std::vector<std::uint8_t>& out) const {
  append_bytes(out, namespace_);
  append_le(out, start_index);
  append_le(out, entry_count);
}

// `read` copies the namespace bytes unchecked, so a bad label only shows up as an error here.
expected<ResourceNamespace, DatError> WcaEntry::namespace_id() const {
  return ResourceNamespace::from_bytes(namespace_);
}

ReadResult<WcaEntry> WcaEntry::read(Cursor& cursor) {
  WcaEntry e;
  return Record(cursor, "WcaEntry")
      .field_with("namespace", array_field(e.namespace_))
      .field("file_id", e.file_id)
      .field("type_id", e.type_id)
      .field("offset", e.offset)
      .field("size", e.size)
      .field("comp_size", e.comp_size)
      .field("flags", e.flags)
      .field("storage_id", e.storage_id)
      .field("reserved", e.reserved)
      .result(std::move(e));
}

void WcaEntry::append_to(std::vector<std::uint8_t>& out) const {
  append_bytes(out, namespace_);
  append_le(out, file_id);
  append_le(out, type_id);
  append_le(out, offset);
  append_le(out, size);
  append_le(out, comp_size);
  append_le(out, flags);
  append_le(out, storage_id);
  append_le(out, reserved);
}

// `find_span` and the binary search on `file_id` both rely on this order. Entries equal in both
// fields are not ordered against each other.
bool wca_index_less(const WcaEntry& a, const WcaEntry& b) {
  if (a.namespace_ != b.namespace_) return a.namespace_ < b.namespace_;
  return a.file_id < b.file_id;
}

// Needs input grouped by namespace: namespaces A, A, B give {A, 0, 2} and {B, 2, 1}, while A, B, A
// would give A two spans, which `check_span` rejects.
std::vector<WcaNamespaceIndexEntry> wca_namespace_spans(const std::vector<WcaEntry>& sorted) {
  std::vector<WcaNamespaceIndexEntry> spans;
  for (std::uint32_t i = 0; i < sorted.size(); ++i) {
    if (spans.empty() || spans.back().namespace_ != sorted[i].namespace_) {
      // The count starts at 0 because the increment below also counts the entry that opens the
      // span.
      spans.push_back({sorted[i].namespace_, i, 0});
    }
    ++spans.back().entry_count;
  }
  return spans;
}

}  // namespace wendlecrow::dat
