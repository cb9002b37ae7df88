// WcaReader: every opening check with its text, per-entry failures that leave the rest
// readable, lookups that stay inside their namespace, and bounded decompression.
#include "wendlecrow/dat/archive_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace wendlecrow::dat {
namespace {

using testing::namespace_bytes;
using testing::noise_bytes;
using testing::TempDir;
using testing::WcaBuilder;
using testing::WcaImage;
using testing::zstd_frame;
using Bytes = std::vector<std::uint8_t>;

// The largest 64-bit and 32-bit values serve as offsets, counts and ids at the very edge of their
// range: adding even one to them wraps, which is what the overflow checks have to catch.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Five entries in two namespaces: eor/cell holds ids 1..3, eor/portal ids 1..2.
WcaImage five_entries() {
  // The expected messages further down depend on this shape: five index records of 60 bytes make a
  // 300-byte index, and the metadata is a 4-byte count plus two 40-byte spans, 84 bytes. Adding an
  // entry or a namespace here changes those numbers.
  WcaBuilder builder;
  // The id doubles as the noise seed, so a lookup that returned a neighbouring entry would show up
  // as different bytes.
  for (std::uint32_t id = 1; id <= 3; ++id) builder.add("eor/cell", id, noise_bytes(10, id));
  for (std::uint32_t id = 1; id <= 2; ++id) builder.add("eor/portal", id, Bytes(64, 'p'), true);
  return builder.image();
}

// The archive always gets the same name inside the directory, so a second call with the same
// directory writes over the first archive. Finish with one reader before opening the next one
// there.
expected<WcaReader, DatError> open_image(const TempDir& dir, const WcaImage& image) {
  image.write(dir / "archive.wca");
  return WcaReader::open(dir / "archive.wca");
}

// Table-driven: each case takes a fresh valid image, breaks it in one way, and opens it. The full
// message is compared because several checks share the same error kind, and the text alone proves
// which of them fired.
TEST(WcaReaderOpen, EachCheckHasItsMessage) {
  struct Case {
    const char* what;
    // Edits the image before it is written. Header fields changed here are not recomputed unless
    // the case calls fit_header itself, which is how header and contents can be made to disagree.
    std::function<void(WcaImage&)> mutate;
    std::string message;
  };
  // Length of the unbroken image. The case that uses it only moves index_offset in the header, so
  // the broken file has the same length and the message can be built in advance.
  const std::uint64_t file_len = five_entries().bytes().size();
  const Case cases[] = {
      {"bad magic", [](WcaImage& i) { i.header.magic[2] = 'B'; }, "Invalid magic for format: WCA"},
      {"old version", [](WcaImage& i) { i.header.version = 1; }, "Unsupported version: 1"},
      {"entry count too large (checked before the range)",
       [](WcaImage& i) {
         // Two faults at once: the count is one over the limit and the offset would also overflow
         // the range check. Getting the count message shows that the count is tested first.
         i.header.entry_count = WCA_MAX_ENTRIES + 1;
         i.header.index_offset = U64_MAX;
       },
       "Corruption detected: WCA index size overflow"},
      {"index range overflows", [](WcaImage& i) { i.header.index_offset = U64_MAX - 250; },
       "Corruption detected: WCA index range overflow"},
      {"index one byte past the end", [](WcaImage& i) { i.header.index_offset += 1; },
       "Corruption detected: WCA index extends beyond file size (" + std::to_string(file_len + 1) +
           " > " + std::to_string(file_len) + ")"},
      {"metadata larger than its offset",
       [](WcaImage& i) {
         // The metadata sits directly before the index, so its start is index_offset minus
         // metadata_size. One byte more than index_offset would put that start at -1.
         i.header.metadata_size = static_cast<std::uint32_t>(i.index_offset() + 1);
       },
       "Corruption detected: WCA metadata offset underflow"},
      {"metadata inside the header",
       [](WcaImage& i) {
         // Start = index_offset - (index_offset - 23) = 23, the last byte of the 24-byte header
         // and so the closest start that must still be refused.
         i.header.metadata_size = static_cast<std::uint32_t>(i.index_offset() - 23);
       },
       "Corruption detected: WCA metadata offset 23 is within header area"},
      {"entries without metadata", [](WcaImage& i) { i.header.metadata_size = 0; },
       "Corruption detected: WCA v2 archives with entries must include namespace metadata"},
      {"metadata shorter than its count", [](WcaImage& i) { i.header.metadata_size = 2; },
       "Binary read error: failed to fill whole buffer"},
      {"metadata longer than its records",
       [](WcaImage& i) {
         // Four extra bytes after the two spans make 88 where the count of 2 calls for 4 + 2 * 40
         // = 84. fit_header has to run after the tail is set, so that the header agrees with the
         // longer metadata and the earlier range checks pass.
         i.metadata_tail = {0, 0, 0, 0};
         i.fit_header();
       },
       "Corruption detected: WCA metadata size mismatch: header says 88, metadata contents "
       "require 84"},
      {"namespace not UTF-8", [](WcaImage& i) { i.namespaces[1].namespace_[0] = 0xFF; },
       "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {"namespace with data after its padding",
       [](WcaImage& i) { i.namespaces[0].namespace_[31] = 'x'; },
       "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
      {"namespaces out of order",
       [](WcaImage& i) { std::swap(i.namespaces[0].namespace_, i.namespaces[1].namespace_); },
       "Corruption detected: WCA namespace metadata is not strictly sorted"},
      {"namespace listed twice",
       [](WcaImage& i) { i.namespaces[1].namespace_ = i.namespaces[0].namespace_; },
       "Corruption detected: WCA namespace metadata is not strictly sorted"},
      {"gap between spans", [](WcaImage& i) { i.namespaces[1].start_index = 4; },
       "Corruption detected: WCA namespace metadata is not contiguous: expected start 3, found 4"},
      {"first span not at zero", [](WcaImage& i) { i.namespaces[0].start_index = 1; },
       "Corruption detected: WCA namespace metadata is not contiguous: expected start 0, found 1"},
      {"span overflows 32 bits", [](WcaImage& i) { i.namespaces[1].entry_count = U32_MAX; },
       "Corruption detected: WCA namespace span overflow"},
      {"span past the entry count", [](WcaImage& i) { i.namespaces[1].entry_count = 3; },
       "Corruption detected: WCA namespace span exceeds total entry count (6 > 5)"},
      {"spans cover too few entries", [](WcaImage& i) { i.namespaces[1].entry_count = 1; },
       "Corruption detected: WCA namespace metadata covered 4 entries but header declares 5"},
      {"no spans for five entries",
       [](WcaImage& i) {
         // The list and the stored count are separate fields, so both have to be cleared to
         // describe metadata without spans.
         i.namespaces.clear();
         i.namespace_count = 0;
         // The declared entry count is saved and put back around fit_header, so the header still
         // claims five entries whatever fit_header does to it. Without that, the file might be a
         // consistent empty archive.
         const auto entries = i.header.entry_count;
         i.fit_header();
         i.header.entry_count = entries;
       },
       "Corruption detected: WCA namespace metadata covered 0 entries but header declares 5"},
  };
  // The directory and the image are made anew for each case, so one mutation cannot leak into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WcaImage image = five_entries();
    c.mutate(image);
    auto reader = open_image(dir, image);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), c.message);
  }
}

// The two failures differ in kind: a file that cannot be opened gives an error naming the path,
// while a file of 6 bytes opens and then fails when the 24-byte header is read.
TEST(WcaReaderOpen, FileErrors) {
  TempDir dir;
  auto missing = WcaReader::open(dir / "missing.wca");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<dat_error::PathError>());
  EXPECT_EQ(missing.error().message(), "Failed to open file at " + (dir / "missing.wca").string() +
                                           ": No such file or directory (os error 2)");

  testing::write_file(dir / "short.wca", Bytes{'W', 'C', 'A', 0, 2, 0});
  auto short_file = WcaReader::open(dir / "short.wca");
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().message(), "IO error: failed to fill whole buffer");
}

// The opposite of the failure table: odd but consistent metadata has to open, and lookups in it
// must end in NotFound rather than in a corruption error.
TEST(WcaReaderOpen, AcceptsEmptyAndZeroLengthSpans) {
  TempDir dir;
  auto empty = open_image(dir, WcaBuilder().image());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->spans().empty());
  // An archive without entries still stores its 4-byte namespace count, so the index starts at 24
  // + 4 = 28.
  EXPECT_EQ(empty->header().index_offset, 28u);
  auto lookup = empty->get_file_in_namespace("eor/portal", 1);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message(), "File ID 00000001 not found in provider");

  // A span of no entries between the two real ones is consistent and finds nothing.
  WcaImage image = five_entries();
  // Inserted between eor/cell and eor/portal to keep the names strictly sorted. Its start of 3
  // continues where eor/cell ends (0 + 3), and with a count of 0 the next span still starts at 3,
  // so the spans remain contiguous.
  image.namespaces.insert(image.namespaces.begin() + 1, {namespace_bytes("eor/local"), 3, 0});
  image.namespace_count = 3;
  // The extra span grows the metadata from 84 to 124 bytes, so the header has to be refitted or
  // the size and offset checks would refuse the file.
  image.fit_header();
  auto reader = open_image(dir, image);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->spans().size(), 3u);
  EXPECT_TRUE(reader->get_file_in_namespace("eor/local", 1).error().is<dat_error::NotFound>());
  // The real namespace after the empty span must keep its own start: its second entry is index
  // record 4.
  EXPECT_EQ(*reader->get_file_in_namespace("eor/portal", 2), Bytes(64, 'p'));
}

TEST(WcaReaderLookup, FindsEveryEntryAndHonoursNothingButTheKey) {
  TempDir dir;
  WcaBuilder builder;
  // This entry is marked as excluded from listings, yet the lookup by key must still return its
  // bytes. The flag is checked separately through read_entry_at.
  builder.add("eor/portal", 0x10, Bytes(300, 'e'), true, /*excluded=*/true);
  builder.add("eor/portal", 0x20, noise_bytes(40, 9));
  auto reader = open_image(dir, builder.image());
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->get_file_in_namespace("eor/portal", 0x10), Bytes(300, 'e'));
  EXPECT_EQ(*reader->get_file_in_namespace("eor/portal", 0x20), noise_bytes(40, 9));
  EXPECT_TRUE(reader->read_entry_at(0)->excluded_from_listings());

  // An invalid label is an error of its own, not a miss, while a valid label without a span gives
  // NotFound.
  auto bad_label = reader->get_file_in_namespace("", 0x10);
  ASSERT_FALSE(bad_label);
  EXPECT_EQ(bad_label.error().message(), "Invalid namespace: namespace label cannot be empty");
  EXPECT_TRUE(reader->get_file_in_namespace("eor/cell", 0x10).error().is<dat_error::NotFound>());
}

// The namespace in the middle holds ids 10, 20, 30. For each id looked for, every index record of
// the neighbouring namespaces is garbage that carries that very id and points far outside the
// file: a search that strayed out of the span would report a range error instead of NotFound.
TEST(WcaReaderLookup, MissingIdsEndInNotFoundWithoutLeavingTheSpan) {
  TempDir dir;
  WcaBuilder builder;
  // The ids leave gaps on both sides and between neighbours, giving a search room to miss in each
  // direction.
  for (std::uint32_t id : {10u, 20u, 30u}) builder.add("b", id, noise_bytes(4, id));
  for (std::uint32_t id = 0; id < 4; ++id) {
    builder.add("a", id, {});
    builder.add("c", id, {});
  }
  WcaImage image = builder.image();
  // 0 and 9 lie below the first id, 15 and 25 fall in the gaps, and 31 and the largest id lie
  // above the last, so the search has to run off both ends of the span as well as stop in the
  // middle.
  for (std::uint32_t wanted : {0u, 9u, 15u, 25u, 31u, U32_MAX}) {
    for (auto& entry : image.index) {
      // The records of "b" stay intact, so that the searched namespace itself is valid and its
      // entries can still be read.
      if (entry.namespace_ == namespace_bytes("b")) continue;
      entry.file_id = wanted;
      // These records hold no data, but an offset this large is still past the end of the file, so
      // resolving one yields Corruption. The archive must open regardless: the range of an entry
      // is checked when it is read, not on opening.
      entry.offset = U64_MAX - 1;
    }
    auto reader = open_image(dir, image);
    ASSERT_TRUE(reader) << reader.error().message();
    auto found = reader->get_file_in_namespace("b", wanted);
    ASSERT_FALSE(found) << wanted;
    // The debug form prints the id in decimal, so 15 gives NotFound(15), whereas the user-facing
    // message prints it as eight hex digits.
    EXPECT_EQ(found.error().debug(), "NotFound(" + std::to_string(wanted) + ")");
    EXPECT_EQ(*reader->get_file_in_namespace("b", 20), noise_bytes(4, 20));
    // The neighbours do hold the id, so reaching them would have shown.
    EXPECT_TRUE(reader->get_file_in_namespace("c", wanted).error().is<dat_error::Corruption>());
  }
}

// Ids start at 1 and index positions at 0, so index[2] is id 0x3 and index[6] is id 0x7. Ids 0x3
// to 0x7 are broken one by one, and 0x1 and 0x2 stay good as controls.
TEST(WcaReaderEntries, BadEntriesFailAloneWithTheirMessage) {
  TempDir dir;
  const Bytes good = noise_bytes(32, 11);
  const Bytes frame = zstd_frame(Bytes(100, 'q'));
  WcaBuilder builder;
  builder.add("eor/portal", 0x1, good);
  builder.add("eor/portal", 0x2, Bytes(100, 'q'), true);
  // The finished frame is added as plain bytes, and the compressed flag is set by hand below. This
  // leaves size and comp_size free to be changed independently of the frame.
  for (std::uint32_t id = 0x3; id <= 0x7; ++id) builder.add("eor/portal", id, frame);
  WcaImage image = builder.image();
  // Taken before the edits, which only change fixed-size index fields and therefore leave the file
  // length alone.
  const std::uint64_t file_len = image.bytes().size();
  auto& overflow = image.index[2];
  // U64_MAX - 5 + 10 wraps around to 4, which would look like a valid end of range if the sum were
  // not checked for overflow first.
  overflow.offset = U64_MAX - 5;
  overflow.comp_size = 10;
  auto& outside = image.index[3];
  // The range ends at file_len - 5 + 10, five bytes past the end, with no overflow involved, so
  // this reaches the bounds check.
  outside.offset = file_len - 5;
  outside.comp_size = 10;
  auto& not_a_frame = image.index[4];
  not_a_frame.flags = WCA_FLAG_COMPRESSED;
  not_a_frame.comp_size = 5;       // the first five bytes of the frame: a truncated frame
  auto& shorter = image.index[5];  // decodes to 100 bytes, claims 101
  // Here the frame decodes without error, so only the comparison of the result with the claimed
  // size can reveal the fault. In the next case the decoder itself fails for lack of room, hence
  // the different message.
  shorter.flags = WCA_FLAG_COMPRESSED;
  shorter.size = 101;
  auto& longer = image.index[6];  // decodes to 100 bytes, claims 99: exceeds its buffer
  longer.flags = WCA_FLAG_COMPRESSED;
  longer.size = 99;
  auto reader = open_image(dir, image);
  ASSERT_TRUE(reader) << reader.error().message();

  const std::pair<std::uint32_t, std::string> failures[] = {
      {0x3,
       "Corruption detected: Entry offset overflow for 0x00000003: offset 18446744073709551610 + "
       "comp_size 10"},
      {0x4, "Corruption detected: Entry range out of bounds for 0x00000004: offset " +
                std::to_string(file_len - 5) + " + comp_size 10 > file_len " +
                std::to_string(file_len)},
      {0x5, "Failed to recover compressed file 00000005"},
      {0x6,
       "Corruption detected: Decompressed size mismatch for 0x00000006: expected 101, got "
       "100"},
      {0x7, "Failed to recover compressed file 00000007"},
  };
  for (const auto& [id, message] : failures) {
    auto bytes = reader->get_file_in_namespace("eor/portal", id);
    ASSERT_FALSE(bytes) << id;
    EXPECT_EQ(bytes.error().message(), message);
    // The good entries are read again after each failure, so a failed read that left the reader in
    // a bad state would be noticed at once.
    EXPECT_EQ(*reader->get_file_in_namespace("eor/portal", 0x1), good);
    EXPECT_EQ(*reader->get_file_in_namespace("eor/portal", 0x2), Bytes(100, 'q'));
  }
}

TEST(WcaReaderEntries, ReadEntryAtReportsReadsPastTheEnd) {
  TempDir dir;
  auto reader = open_image(dir, five_entries());
  ASSERT_TRUE(reader);
  // Position 4 is the last record, the second one of eor/portal, so its id is 2 and not 5.
  EXPECT_EQ(reader->read_entry_at(4)->file_id, 2u);
  // The index ends exactly at the end of the file, so record 5 would start there and the read
  // finds no bytes. The position is reported as a read error, not as NotFound.
  auto past = reader->read_entry_at(5);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "IO error: failed to fill whole buffer");
}

// The expected size is an upper limit, not a demand: a smaller result is returned at its true
// length, and a larger one fails. Comparing the two lengths is left to the caller.
TEST(DecompressZstd, OneShotSemantics) {
  const Bytes text(5000, 'w');
  const Bytes sized = zstd_frame(text);
  const Bytes unsized = zstd_frame(text, /*declare_size=*/false);
  Bytes two_frames = sized;
  // The second frame declares no size, so the first frame's 5000 cannot be taken as the total: the
  // result must be 10000 bytes.
  two_frames.insert(two_frames.end(), unsized.begin(), unsized.end());
  Bytes doubled = text;
  doubled.insert(doubled.end(), text.begin(), text.end());
  struct Case {
    const char* what;
    Bytes compressed;
    std::uint64_t expected_size;
    // nullopt means the decoding must fail. The empty-frame case expects an empty vector instead,
    // since decoding to nothing is a success.
    std::optional<Bytes> result;
  };
  const Case cases[] = {
      {"declared size, exact", sized, 5000, text},
      {"declared size, room to spare", sized, 9000, text},
      {"declared size, too little room", sized, 4999, std::nullopt},
      {"undeclared size, exact", unsized, 5000, text},
      {"undeclared size, room to spare", unsized, 1u << 20, text},
      {"undeclared size, too little room", unsized, 4999, std::nullopt},
      {"two frames", two_frames, 10000, doubled},
      {"truncated frame", Bytes(sized.begin(), sized.end() - 1), 5000, std::nullopt},
      {"not a frame", noise_bytes(40, 12), 5000, std::nullopt},
      {"empty frame", zstd_frame({}), 0, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decompress_zstd(c.compressed, c.expected_size), c.result);
  }
}

// The peak resident memory this process adds while `run` runs, in KiB, read from
// /proc/self/status after resetting the peak; nullopt where the kernel offers no reset.
std::optional<long> peak_growth_kib(const std::function<void()>& run) {
  // Returns the number after "key:" in the status file, or -1 if no line starts with it. stol
  // skips the blanks before the number and stops at the unit behind it.
  const auto status_kib = [](const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1L;
  };
  {
    std::ofstream reset("/proc/self/clear_refs");
    // The flush forces the write to happen here, so that a refusal is seen in the stream state.
    // run is still called in that case, because the caller needs its result even without a
    // measurement.
    if (!(reset << "5" << std::flush)) {
      run();
      return std::nullopt;
    }
  }
  // Read after the reset, when the peak has fallen back to the current resident size. Read
  // earlier, the difference could include memory from older tests.
  const long before = status_kib("VmRSS");
  run();
  return status_kib("VmHWM") - before;
}

// An entry claiming 4 GiB whose stored bytes are a tiny frame must cost what the frame can
// produce, not what the entry claims.
TEST(WcaReaderEntries, HugeSizeClaimsCostOnlyWhatTheFrameProduces) {
  TempDir dir;
  const Bytes zeros(1000, 0);
  // A hand-made 17-byte frame that declares 4 GiB - 1 but holds one RLE block of 1000 bytes.
  const Bytes lying_frame{0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF,
                          0x00, 0x00, 0x00, 0x00, 0x43, 0x1F, 0x00, 0x00};
  WcaBuilder builder;
  builder.add("eor/portal", 1, zstd_frame(zeros));
  builder.add("eor/portal", 2, zstd_frame(zeros, /*declare_size=*/false));
  builder.add("eor/portal", 3, lying_frame);
  WcaImage image = builder.image();
  for (auto& entry : image.index) {
    entry.flags = WCA_FLAG_COMPRESSED;
    // The claim is 4294967295 bytes. For entry 3 it equals the size the frame declares, so
    // comparing those two numbers would find nothing wrong and the decoding itself has to fail.
    entry.size = U32_MAX;
  }
  auto reader = open_image(dir, image);
  ASSERT_TRUE(reader);

  const std::pair<std::uint32_t, std::string> cases[] = {
      {1,
       "Corruption detected: Decompressed size mismatch for 0x00000001: expected 4294967295, "
       "got 1000"},
      {2,
       "Corruption detected: Decompressed size mismatch for 0x00000002: expected 4294967295, "
       "got 1000"},
      {3, "Failed to recover compressed file 00000003"},
  };
  for (const auto& [id, message] : cases) {
    // Declared outside the lambda so that the result outlives the measured call.
    expected<Bytes, DatError> bytes;
    const auto growth =
        peak_growth_kib([&] { bytes = reader->get_file_in_namespace("eor/portal", id); });
    ASSERT_FALSE(bytes) << id;
    EXPECT_EQ(bytes.error().message(), message);
    if (growth) {
      // 64 MiB leaves ample room for buffers and allocator noise, yet is a 64th of the 4 GiB that
      // allocating by the claimed size would need if the memory were touched.
      EXPECT_LT(*growth, 64 * 1024) << "KiB for entry " << id;
    }
  }
}

}  // namespace
}  // namespace wendlecrow::dat
