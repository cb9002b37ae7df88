// WcaStreamWriter: exact byte layouts, storage choices, refused adds and write failures.
#include "wendlecrow/dat/archive_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/dat/archive_reader.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace wendlecrow::dat {
namespace {

using common::load_le;
using testing::namespace_bytes;
using testing::noise_bytes;
using testing::read_file;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// One call to WcaStreamWriter::add, without the extra number, for which write_archive passes 0.
// The order in a list of these is the order of the data in the file.
struct Add {
  std::string label;
  std::uint32_t file_id;
  Bytes bytes;
};

// Writes an archive of `adds` (in that order) and returns its bytes.
Bytes write_archive(const std::filesystem::path& path, const std::vector<Add>& adds) {
  // EXPECT is used in this helper because ASSERT returns without a value, which does not compile
  // in a function that returns bytes.
  auto writer = WcaStreamWriter::create(path);
  EXPECT_TRUE(writer) << writer.error().message();
  for (const auto& add : adds) {
    auto added = writer->add(add.label, add.file_id, 0, add.bytes);
    EXPECT_TRUE(added) << added.error().message();
  }
  auto finished = writer->finish();
  EXPECT_TRUE(finished) << finished.error().message();
  // The writer still exists at this point, so the read relies on finish having passed everything
  // on to the file.
  return read_file(path);
}

// The caller must make sure that from + length stays within the bytes, since the range is not
// checked.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// Decodes the 60-byte index record at an absolute file offset. The window is cut to exactly one
// record, so a read that took more than its own size would fail instead of running into the next
// record.
WcaEntry entry_at(const Bytes& file, std::size_t offset) {
  common::Cursor cursor(std::span<const std::uint8_t>(file).subspan(offset, WcaEntry::SIZE));
  return *WcaEntry::read(cursor);
}

// The same for a 40-byte namespace span: a 32-byte name followed by start and count.
WcaNamespaceIndexEntry span_at(const Bytes& file, std::size_t offset) {
  common::Cursor cursor(
      std::span<const std::uint8_t>(file).subspan(offset, WcaNamespaceIndexEntry::SIZE));
  return *WcaNamespaceIndexEntry::read(cursor);
}

// The smallest archive: a 24-byte header and a 4-byte namespace count of zero. The index offset is
// 28, the end of the file, and the metadata size is 4.
TEST(WcaStreamWriter, EmptyArchiveIs28Bytes) {
  TempDir dir;
  EXPECT_EQ(write_archive(dir / "empty.wca", {}),
            (Bytes{'W', 'C', 'A', 0, 2, 0, 0, 0, 0, 0, 0, 0, 28, 0,
                   0,   0,   0,   0, 0, 0, 4, 0, 0, 0, 0, 0, 0,  0}));
}

TEST(WcaStreamWriter, OneRawEntryLayout) {
  TempDir dir;
  const Bytes payload = noise_bytes(100, 1);
  const Bytes file = write_archive(dir / "one.wca", {{"eor/portal", 0x10, payload}});
  // 24 header + 100 data + 4 count + 40 span + 60 index record = 228. The offsets below follow
  // from the same sum: metadata at 124, its span at 128, index at 168.
  ASSERT_EQ(file.size(), 228u);
  EXPECT_EQ(slice(file, 0, 24), (Bytes{'W', 'C', 'A', 0, 2, 0, 0, 0, 1,  0, 0, 0,
                                       168, 0,   0,   0, 0, 0, 0, 0, 44, 0, 0, 0}));
  EXPECT_EQ(slice(file, 24, 100), payload);
  EXPECT_EQ(load_le<std::uint32_t>(&file[124]), 1u);
  EXPECT_EQ(span_at(file, 128), (WcaNamespaceIndexEntry{namespace_bytes("eor/portal"), 0, 1}));
  // Noise does not shrink, so the entry is stored raw: both lengths are 100 and no flag is set.
  // The data offset of 24 is right behind the header.
  EXPECT_EQ(entry_at(file, 168),
            (WcaEntry{namespace_bytes("eor/portal"), 0x10, 0, 24, 100, 100, 0, 0, 0}));
}

TEST(WcaStreamWriter, SortsNamespacesAndIdsButKeepsDataInAddOrder) {
  TempDir dir;
  // Three different lengths, so each entry can be recognised by its offset and size alone.
  const Bytes a = noise_bytes(30, 2), b = noise_bytes(20, 3), c = noise_bytes(10, 4);
  const Bytes file = write_archive(
      dir / "two.wca", {{"eor/portal", 0x10, a}, {"eor/cell", 0x20, b}, {"eor/portal", 0x05, c}});
  EXPECT_EQ(slice(file, 24, 60), [&] {
    Bytes data = a;
    data.insert(data.end(), b.begin(), b.end());
    data.insert(data.end(), c.begin(), c.end());
    return data;
  }());
  // Metadata at 84: count 2, cell (0, 1), portal (1, 2); index at 88 + 80 = 168.
  EXPECT_EQ(load_le<std::uint32_t>(&file[84]), 2u);
  EXPECT_EQ(span_at(file, 88), (WcaNamespaceIndexEntry{namespace_bytes("eor/cell"), 0, 1}));
  EXPECT_EQ(span_at(file, 128), (WcaNamespaceIndexEntry{namespace_bytes("eor/portal"), 1, 2}));
  EXPECT_EQ(load_le<std::uint64_t>(&file[12]), 168u);
  EXPECT_EQ(load_le<std::uint32_t>(&file[20]), 84u);
  // The data lies at 24 (a, 30 bytes), 54 (b, 20 bytes) and 74 (c, 10 bytes) in add order, while
  // the index runs by namespace and id. The offsets in index order are therefore 54, 74 and 24.
  EXPECT_EQ(entry_at(file, 168),
            (WcaEntry{namespace_bytes("eor/cell"), 0x20, 0, 54, 20, 20, 0, 0, 0}));
  EXPECT_EQ(entry_at(file, 228),
            (WcaEntry{namespace_bytes("eor/portal"), 0x05, 0, 74, 10, 10, 0, 0, 0}));
  EXPECT_EQ(entry_at(file, 288),
            (WcaEntry{namespace_bytes("eor/portal"), 0x10, 0, 24, 30, 30, 0, 0, 0}));
  EXPECT_EQ(file.size(), 348u);
}

TEST(WcaStreamWriter, CompressesOnlyWhenStrictlyShorter) {
  TempDir dir;
  const Bytes run(1000, 'a');
  const Bytes noise = noise_bytes(16, 5);
  const Bytes file = write_archive(
      dir / "mixed.wca", {{"eor/portal", 1, run}, {"eor/portal", 2, {}}, {"eor/portal", 3, noise}});
  // The index is the last part of the file and has three 60-byte records, so they start 180, 120
  // and 60 bytes before the end. This avoids depending on the compressed length, which may vary
  // with the library.
  const WcaEntry compressed = entry_at(file, file.size() - 180);
  const WcaEntry empty = entry_at(file, file.size() - 120);
  const WcaEntry raw = entry_at(file, file.size() - 60);

  EXPECT_EQ(compressed.flags, WCA_FLAG_COMPRESSED);
  EXPECT_EQ(compressed.size, 1000u);
  // A loose bound for the same reason: a run of 1000 equal bytes shrinks to far less than 100, but
  // the exact length is up to the library.
  EXPECT_LT(compressed.comp_size, 100u);
  EXPECT_EQ(decompress_zstd(slice(file, compressed.offset, compressed.comp_size), 1000), run);

  EXPECT_EQ(empty.flags, 0);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.comp_size, 0u);
  EXPECT_EQ(empty.offset, raw.offset);  // an empty entry takes no room in the data region

  EXPECT_EQ(raw.flags, 0);
  EXPECT_EQ(raw.size, 16u);
  EXPECT_EQ(raw.comp_size, 16u);
  // A frame around 16 bytes of noise would be longer than the noise, so the writer must keep the
  // original bytes.
  EXPECT_EQ(slice(file, raw.offset, 16), noise);
}

TEST(WcaStreamWriter, RefusesDuplicateKeysWithoutWritingThem) {
  TempDir dir;
  auto writer = WcaStreamWriter::create(dir / "dup.wca");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add("eor/portal", 0x10, 0, noise_bytes(8, 6)));
  // The second payload has another length and other contents, so the refusal can only rest on the
  // key, and any bytes written by mistake would move the metadata.
  auto duplicate = writer->add("eor/portal", 0x10, 0, noise_bytes(50, 7));
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().is<dat_error::DuplicateNamespacedId>());
  EXPECT_EQ(duplicate.error().message(), "Duplicate namespaced file eor/portal:00000010 detected");
  EXPECT_TRUE(writer->add("eor/cell", 0x10, 0, noise_bytes(8, 8)));  // same id, other namespace
  ASSERT_TRUE(writer->finish());

  const Bytes file = read_file(dir / "dup.wca");
  EXPECT_EQ(load_le<std::uint32_t>(&file[8]), 2u);
  // Two namespaces make 4 + 2 * 40 = 84 bytes of metadata directly before the index. Data of 8 + 8
  // bytes puts its start at 40, whereas the refused 50 bytes would have moved it to 90.
  const std::uint64_t metadata_start = load_le<std::uint64_t>(&file[12]) - 84;
  EXPECT_EQ(metadata_start, 24u + 8 + 8);  // nothing of the refused entry reached the data
}

TEST(WcaStreamWriter, RejectsInvalidLabels) {
  TempDir dir;
  auto writer = WcaStreamWriter::create(dir / "labels.wca");
  ASSERT_TRUE(writer);
  const std::string long_label(33, 'x');
  // The length is given explicitly, because a string built from the literal alone would end at the
  // NUL and become the valid label "eor".
  const std::string with_nul("eor\0cell", 8);
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid namespace: namespace label cannot be empty"},
      {long_label, "Invalid namespace: namespace label '" + long_label + "' exceeds 32 bytes"},
      {with_nul, "Invalid namespace: namespace label '" + with_nul + "' contains a NUL byte"},
  };
  for (const auto& [label, message] : cases) {
    // Each refused label uses the same writer, which must remain usable afterwards.
    auto added = writer->add(label, 1, 0, Bytes{1, 2, 3});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), message);
  }
  // 32 bytes is the longest label allowed, the counterpart of the 33-byte one above. The count of
  // 1 read back below shows that no refused entry was recorded.
  EXPECT_TRUE(writer->add(std::string(32, 'x'), 1, 0, Bytes{1, 2, 3}));
  ASSERT_TRUE(writer->finish());
  auto reader = WcaReader::open(dir / "labels.wca");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->header().entry_count, 1u);
}

TEST(WcaStreamWriter, AbandonedFileIsRejectedByTheReader) {
  TempDir dir;
  {
    // The writer is destroyed at the end of this block without finish, which leaves the file as a
    // program that stopped halfway would.
    auto writer = WcaStreamWriter::create(dir / "abandoned.wca");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add("eor/portal", 1, 0, Bytes(500, 'z')));
  }
  const Bytes file = read_file(dir / "abandoned.wca");
  // The provisional header has the right magic and version, but its entry count, index offset and
  // metadata size are all zero. The reader computes the metadata start as 0 - 0 = 0, inside the
  // header, and refuses the file.
  EXPECT_EQ(slice(file, 0, 24),
            (Bytes{'W', 'C', 'A', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto reader = WcaReader::open(dir / "abandoned.wca");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().message(),
            "Corruption detected: WCA metadata offset 0 is within header area");
}

TEST(WcaStreamWriter, CreateFailures) {
  TempDir dir;
  auto missing = WcaStreamWriter::create(dir / "no" / "such" / "dir.wca");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<dat_error::Io>());
  EXPECT_EQ(missing.error().message(), "IO error: No such file or directory (os error 2)");

  // Opening this device succeeds and writing to it fails with "no space". The error already
  // appears in create, so the provisional header is written there, and it is reported under
  // another variant than a failed open.
  auto full = WcaStreamWriter::create("/dev/full");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<dat_error::BinRead>());
  EXPECT_EQ(full.error().message(), "Binary read error: No space left on device (os error 28)");
}

// Lowers the file-size limit of this process (and ignores the signal that exceeding it sends),
// so that writes past `limit` bytes fail with EFBIG; both are restored on destruction.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered, because its default action ends the
  // process, and the write would then never return EFBIG.
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // so the destructor could not restore that.
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The reverse order of the constructor: the old limit is back before the signal can have its old
  // effect again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_handler_;
};

// Each limit is chosen so that the file can grow up to one particular step and no further. The
// variant in the message tells whether a record failed while being put or a buffer while being
// flushed.
TEST(WcaStreamWriter, WriteFailuresReportTheirVariant) {
  const std::string too_large = "File too large (os error 27)";
  struct Case {
    const char* what;
    rlim_t limit;
    std::size_t namespaces;  // each holds `per_namespace` entries
    std::size_t per_namespace;
    std::size_t entry_size;
    // Marks which call has to fail. A data write must be reported by the add that caused it, while
    // metadata and index are written in finish.
    bool add_fails;  // else finish fails
    std::string message;
  };
  // With one 100-byte entry, a limit of 100 cuts the data, 130 lets the data (to 124) through and
  // cuts the metadata, and 200 lets the metadata (to 168) through and cuts the index. In the last
  // case, one namespace's metadata ends at 24 + 44 = 68, below the limit of 168, so the index is
  // the first part to fail.
  const Case cases[] = {
      // one 100-byte entry: data 24..124, metadata 124..168, index 168..228
      {"data write", 100, 1, 1, 100, true, "IO error: " + too_large},
      {"metadata flush", 130, 1, 1, 100, false, "IO error: " + too_large},
      {"index flush", 200, 1, 1, 100, false, "IO error: " + too_large},
      // 250 namespaces: the metadata (10004 bytes) outgrows its buffer while records are put
      {"metadata record", 124, 250, 1, 0, false, "Binary read error: " + too_large},
      // 200 empty entries: the index (12000 bytes) outgrows its buffer while records are put
      {"index record", 168, 1, 200, 0, false, "Binary read error: " + too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto writer = WcaStreamWriter::create(dir / "limited.wca");
    ASSERT_TRUE(writer);
    // Lowered after the writer exists, so that creating the file cannot fail. As the last of the
    // three objects declared, it is also destroyed first, and the limits are back before the
    // writer and the directory are cleaned up.
    const FileSizeLimit limit(c.limit);
    expected<void, DatError> outcome;
    // Both loops stop at the first failed add, so that its error is kept and not replaced by a
    // later result.
    for (std::size_t n = 0; n < c.namespaces && outcome; ++n) {
      for (std::uint32_t id = 0; id < c.per_namespace && outcome; ++id) {
        outcome = writer->add("ns" + std::to_string(n), id, 0, noise_bytes(c.entry_size, id));
      }
    }
    ASSERT_EQ(!outcome, c.add_fails) << (outcome ? "" : outcome.error().message());
    // finish is only called when all adds went through; otherwise the error from add is the one to
    // compare.
    if (outcome) outcome = writer->finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.message);
  }
}

TEST(WcaStreamWriter, RefusesEntriesOf4GiBOrMore) {
  TempDir dir;
  auto writer = WcaStreamWriter::create(dir / "huge.wca");
  ASSERT_TRUE(writer);
  // Address space only: the writer must refuse before it touches the bytes.
  const std::size_t length = std::size_t{1} << 32;
  // The mapping reserves addresses without memory behind them. Pages would be filled in on
  // reading, so hashing or compressing the range first would make the test slow and large.
  void* region =
      ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(region), length);
  auto added = writer->add("eor/portal", 0x0600127F, 0, huge);
  ::munmap(region, length);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(),
            "Other error: entry eor/portal:0x0600127F is 4294967296 bytes long; archive entries "
            "must be shorter than 4 GiB");
  // The refused key was not recorded: the same key can still be added.
  EXPECT_TRUE(writer->add("eor/portal", 0x0600127F, 0, Bytes{1}));
  EXPECT_TRUE(writer->finish());
}

}  // namespace
}  // namespace wendlecrow::dat
