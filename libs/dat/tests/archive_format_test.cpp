// The three WCA records: byte positions of every field, and short reads naming the field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/dat/archive.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace wendlecrow::dat {
namespace {

using common::Cursor;
using common::load_le;
using testing::namespace_bytes;

// Where a field starts and the name its error text carries. Lists of these must begin at offset 0
// and ascend, because the lookup below walks forward until the next field starts past the prefix.
struct FieldAt {
  std::size_t offset;
  const char* name;
};

// Every prefix shorter than the record fails, naming the field that the prefix cuts into.
template <class R>
void expect_short_reads_name_the_field(const R& record, const char* record_name,
                                       const std::vector<FieldAt>& fields) {
  std::vector<std::uint8_t> bytes;
  record.append_to(bytes);
  // The loop below cuts prefixes up to R::SIZE out of these bytes, so a wrong size has to stop the
  // helper here.
  ASSERT_EQ(bytes.size(), R::SIZE);
  for (std::size_t length = 0; length < R::SIZE; ++length) {
    // Finds the last field starting at or before the cut. With the header's offsets, length 10
    // gives "entry_count" at 8. Length 4 gives "version": the magic is complete and the next field
    // gets no bytes at all.
    std::size_t field = 0;
    while (field + 1 < fields.size() && fields[field + 1].offset <= length) ++field;
    // The cursor sees only the prefix, so reading past the cut fails even though the bytes exist
    // in the vector.
    Cursor cursor(std::span<const std::uint8_t>(bytes).first(length));
    auto read = R::read(cursor);
    ASSERT_FALSE(read) << record_name << " prefix " << length;
    // Compares the whole text, so the cause, the field and the record name must all match.
    EXPECT_EQ(read.error().to_string(),
              std::string("failed to fill whole buffer (While parsing field '") +
                  fields[field].name + "' in " + record_name + ")")
        << "prefix " << length;
  }
  // The uncut bytes must decode to an equal record, which ties append_to and read together.
  Cursor whole(bytes);
  auto read = R::read(whole);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, record);
}

TEST(WcaRecords, HeaderFieldsSitAtTheirOffsets) {
  // The bytes of these values all differ, so a shifted field or a wrong byte order shows up in the
  // checks below.
  const WcaHeader header = WcaHeader::current(0x01020304, 0x1112131415161718, 0x21222324);
  std::vector<std::uint8_t> bytes;
  header.append_to(bytes);
  // 4 + 4 + 4 + 8 + 4 bytes. A failed assertion ends the test before the indexing below could run
  // past the end.
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{'W', 'C', 'A', 0}));
  // The version is not an argument: current() fills it in, as it does the magic.
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[4]), 2u);
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[8]), 0x01020304u);
  EXPECT_EQ(load_le<std::uint64_t>(&bytes[12]), 0x1112131415161718u);
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[20]), 0x21222324u);
  expect_short_reads_name_the_field(header, "WcaHeader",
                                    {{0, "magic"},
                                     {4, "version"},
                                     {8, "entry_count"},
                                     {12, "index_offset"},
                                     {20, "metadata_size"}});
}

TEST(WcaRecords, NamespaceRecordFieldsSitAtTheirOffsets) {
  const WcaNamespaceIndexEntry record{namespace_bytes("eor/cell"), 0x0A0B0C0D, 0x01020304};
  std::vector<std::uint8_t> bytes;
  record.append_to(bytes);
  // A 32-byte namespace and two u32 values.
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "eor/cell");
  // The label takes 8 of the 32 namespace bytes; the other 24 must be written as zeros.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 32),
            std::vector<std::uint8_t>(24, 0));
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[32]), 0x0A0B0C0Du);
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[36]), 0x01020304u);
  expect_short_reads_name_the_field(record, "WcaNamespaceIndexEntry",
                                    {{0, "namespace"}, {32, "start_index"}, {36, "entry_count"}});
}

TEST(WcaRecords, EntryFieldsSitAtTheirOffsets) {
  const WcaEntry entry{namespace_bytes("eor/portal"),
                       0x0600127F,
                       0x11223344,
                       0x0102030405060708,
                       0x21222324,
                       0x31323334,
                       0x05,
                       0x42,
                       0x5152};
  std::vector<std::uint8_t> bytes;
  entry.append_to(bytes);
  // 32 namespace bytes, then 4 + 4 + 8 + 4 + 4 + 1 + 1 + 2.
  ASSERT_EQ(bytes.size(), 60u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 10), "eor/portal");
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[32]), 0x0600127Fu);
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[36]), 0x11223344u);
  EXPECT_EQ(load_le<std::uint64_t>(&bytes[40]), 0x0102030405060708u);
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[48]), 0x21222324u);
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[52]), 0x31323334u);
  EXPECT_EQ(bytes[56], 0x05);
  EXPECT_EQ(bytes[57], 0x42);
  EXPECT_EQ(load_le<std::uint16_t>(&bytes[58]), 0x5152u);
  // The flags value 0x05 has two bits set, and both queries must report true for it.
  EXPECT_TRUE(entry.compressed());
  EXPECT_TRUE(entry.excluded_from_listings());
  expect_short_reads_name_the_field(entry, "WcaEntry",
                                    {{0, "namespace"},
                                     {32, "file_id"},
                                     {36, "type_id"},
                                     {40, "offset"},
                                     {48, "size"},
                                     {52, "comp_size"},
                                     {56, "flags"},
                                     {57, "storage_id"},
                                     {58, "reserved"}});
}

TEST(WcaRecords, EntryNamespaceIsValidatedOnRequest) {
  // The record holds the namespace as raw bytes, so an entry can carry an invalid one; the error
  // appears only when namespace_id() is called.
  WcaEntry entry;
  entry.namespace_ = namespace_bytes("eor/cell");
  auto valid = entry.namespace_id();
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->as_str(), "eor/cell");

  entry.namespace_ = namespace_bytes("abc");
  // "abc" ends at index 2, so this leaves zeros at 3 and 4 with data after them, which is the
  // embedded trailing data that gets refused.
  entry.namespace_[5] = 'd';
  auto padded = entry.namespace_id();
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(),
            "Invalid namespace: namespace bytes must be zero-padded without embedded trailing "
            "data");
}

TEST(WcaRecords, SpansFollowRunsOfSortedEntries) {
  std::vector<WcaEntry> entries;
  // Neither labels nor ids are in order here, and equal labels are not adjacent, so the result
  // below depends on the sort.
  for (auto [label, id] : {std::pair{"eor/portal", 7u},
                           {"eor/cell", 9u},
                           {"eor/portal", 3u},
                           {"eor/cell", 1u},
                           {"eor/local", 2u}}) {
    WcaEntry entry;
    entry.namespace_ = namespace_bytes(label);
    entry.file_id = id;
    entries.push_back(entry);
  }
  // Sorting comes first because a span describes one run of neighbouring entries with the same
  // namespace.
  std::stable_sort(entries.begin(), entries.end(), wca_index_less);
  std::vector<std::uint32_t> ids;
  for (const auto& entry : entries) ids.push_back(entry.file_id);
  // Namespace decides before id: 1 and 9 belong to eor/cell, 2 to eor/local, 3 and 7 to
  // eor/portal. By id alone, 9 would come last.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 9, 2, 3, 7}));
  // Each span holds a namespace, the index of its first entry and its entry count. A start is the
  // previous start plus the previous count: 0 + 2 = 2, then 2 + 1 = 3.
  EXPECT_EQ(wca_namespace_spans(entries),
            (std::vector<WcaNamespaceIndexEntry>{{namespace_bytes("eor/cell"), 0, 2},
                                                 {namespace_bytes("eor/local"), 2, 1},
                                                 {namespace_bytes("eor/portal"), 3, 2}}));
  // No entries means no spans, not one span with a count of zero.
  EXPECT_TRUE(wca_namespace_spans({}).empty());
}

}  // namespace
}  // namespace wendlecrow::dat
