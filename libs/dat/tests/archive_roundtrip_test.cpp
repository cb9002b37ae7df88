// Writer and reader together: a few thousand random entries read back byte for byte, and the
// stored frames checked with the zstd command-line tool, an outside decoder.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "wendlecrow/dat/archive_reader.hpp"
#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace wendlecrow::dat {
namespace {

using testing::noise_bytes;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Key = std::pair<std::string, std::uint32_t>;

// Random contents: a quarter empty, a quarter noise, half compressible (short repeated words).
std::map<Key, Bytes> random_entries(std::size_t count, std::uint32_t seed) {
  // A fixed seed gives the same entries on each run, so a failure can be repeated.
  std::mt19937 random(seed);
  // The last label is exactly 32 bytes long, the longest a namespace may be, so it fills its field
  // without any padding.
  const char* labels[] = {"eor/portal", "eor/cell", "eor/local", "z",
                          "a-namespace-of-32-bytes-exactly!"};
  std::map<Key, Bytes> entries;
  // Counts distinct keys, not draws: emplace ignores a key that is already present, and the loop
  // then draws again.
  while (entries.size() < count) {
    const Key key{labels[random() % 5], static_cast<std::uint32_t>(random())};
    const std::size_t length = random() % 3000;
    Bytes bytes;
    switch (random() % 4) {
      case 0:
        break;
      case 1:
        bytes = noise_bytes(length, static_cast<std::uint32_t>(random()));
        break;
      default:
        // The id shifts the starting point within the seven-character pattern, so entries of equal
        // length can still differ. With id 1 the text starts at "b".
        for (std::size_t i = 0; i < length; ++i) bytes.push_back("abcab, "[(i + key.second) % 7]);
    }
    entries.emplace(key, std::move(bytes));
  }
  return entries;
}

TEST(WcaRoundTrip, EveryEntryReadsBackInIndexOrder) {
  TempDir dir;
  const auto entries = random_entries(3000, 42);
  // Add in a shuffled order, so the data region order differs from the index order.
  std::vector<const std::pair<const Key, Bytes>*> order;
  // The pointers refer to nodes of the map, which stay put as long as the map is not changed.
  for (const auto& entry : entries) order.push_back(&entry);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  auto writer = WcaStreamWriter::create(dir / "round.wca");
  ASSERT_TRUE(writer);
  for (const auto* entry : order) {
    ASSERT_TRUE(writer->add(entry->first.first, entry->first.second, 0, entry->second));
  }
  // Must come before the open below: the final header is only written on finishing.
  ASSERT_TRUE(writer->finish());

  auto reader = WcaReader::open(dir / "round.wca");
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->header().entry_count, entries.size());
  // One span for each of the five labels. With 3000 random draws, all of them occur.
  ASSERT_EQ(reader->spans().size(), 5u);
  std::size_t compressed = 0;
  // The map compares label first and then id as an unsigned number, which is the sort order of the
  // index, so both can be walked in step.
  auto expected_entry = entries.begin();  // the map's order is the index order
  for (std::uint32_t i = 0; i < entries.size(); ++i, ++expected_entry) {
    auto entry = reader->read_entry_at(i);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->namespace_id()->as_str(), expected_entry->first.first);
    EXPECT_EQ(entry->file_id, expected_entry->first.second);
    if (entry->compressed()) ++compressed;
    auto bytes =
        reader->get_file_in_namespace(expected_entry->first.first, expected_entry->first.second);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, expected_entry->second);
  }
  // About half of the entries are repeated text, some 1500 of 3000. More than 1000 must be
  // compressed, a margin that still catches a writer that stores everything raw.
  EXPECT_GT(compressed, entries.size() / 3);
  std::mt19937 random(9);
  for (int probes = 0; probes < 200; ++probes) {
    const Key key{probes % 2 == 0 ? "eor/cell" : "z", static_cast<std::uint32_t>(random())};
    // A random id may belong to a real entry, and such a probe is skipped because NotFound would
    // be wrong for it.
    if (entries.contains(key)) continue;
    EXPECT_TRUE(
        reader->get_file_in_namespace(key.first, key.second).error().is<dat_error::NotFound>());
  }
}

TEST(WcaRoundTrip, StoredFramesDecodeWithTheZstdTool) {
  TempDir dir;
  Bytes text;
  // The pattern is 11 characters including the blank, and 20000 bytes of it are certain to be
  // stored compressed.
  for (int i = 0; i < 20000; ++i) text.push_back(static_cast<std::uint8_t>("wendlecrow "[i % 11]));
  auto writer = WcaStreamWriter::create(dir / "tool.wca");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add("eor/portal", 0x0600127F, 0, text));
  ASSERT_TRUE(writer->finish());

  auto reader = WcaReader::open(dir / "tool.wca");
  ASSERT_TRUE(reader);
  const WcaEntry entry = *reader->read_entry_at(0);
  // A raw entry would be plain text rather than a frame, and the tool would then fail for the
  // wrong reason.
  ASSERT_TRUE(entry.compressed());
  const Bytes file = testing::read_file(dir / "tool.wca");
  // The entry's offset counts from the start of the file, not from the start of the data region,
  // so it can be used directly.
  const auto first = file.begin() + static_cast<std::ptrdiff_t>(entry.offset);
  testing::write_file(dir / "entry.zst", Bytes(first, first + entry.comp_size));

  // With -c the tool writes the decoded bytes to its standard output, where they can be compared
  // without another file.
  const auto decoded = testing::run_process({"/usr/bin/zstd", "-d", "-c", (dir / "entry.zst")});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.out, std::string(text.begin(), text.end()));
}

}  // namespace
}  // namespace wendlecrow::dat
