// WCA archive throughput: the stream writer on small (~200 B) and large (256 KiB) entries, and
// reader lookups by key on an archive of 100k entries. Payloads are half noise, half text-like
// bytes, so about half the entries are stored compressed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "wendlecrow/dat/archive_reader.hpp"
#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace {

using wendlecrow::dat::WcaReader;
using wendlecrow::dat::WcaStreamWriter;
using Bytes = std::vector<std::uint8_t>;

const char* const LABELS[] = {"eor/cell", "eor/local", "eor/portal"};

// Text-like bytes: random words from a small vocabulary, which zstd shortens by about half.
Bytes wordy_bytes(std::size_t length, std::uint32_t seed) {
  static const char* const words[] = {"mesh ",        "vertex ",  "0x0600",   "surface ",
                                      "\x01\x00\x00", "texture ", "\xff\xff", "landblock "};
  std::mt19937 random(seed);
  Bytes bytes;
  while (bytes.size() < length) {
    for (const char* c = words[random() % 8]; *c != 0 && bytes.size() < length; ++c) {
      bytes.push_back(static_cast<std::uint8_t>(*c));
    }
  }
  return bytes;
}

std::vector<Bytes> payload_pool(std::size_t length) {
  std::vector<Bytes> pool;
  for (std::uint32_t seed = 0; seed < 16; ++seed) {
    pool.push_back(seed % 2 == 0 ? wendlecrow::testing::noise_bytes(length, seed)
                                 : wordy_bytes(length, seed));
  }
  return pool;
}

void report_peak_memory(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One iteration writes a whole archive of `count` entries of `length` bytes.
void write_archive(benchmark::State& state, std::size_t length, std::uint32_t count) {
  const wendlecrow::testing::TempDir dir;
  const auto pool = payload_pool(length);
  for (auto _ : state) {
    auto writer = WcaStreamWriter::create(dir / "bench.wca");
    for (std::uint32_t id = 0; id < count; ++id) {
      if (auto added = writer->add(LABELS[id % 3], id, 0, pool[id % pool.size()]); !added) {
        state.SkipWithError(added.error().message().c_str());
        return;
      }
    }
    if (auto finished = writer->finish(); !finished) {
      state.SkipWithError(finished.error().message().c_str());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * length));
  report_peak_memory(state);
}

void BM_WriterSmallEntries(benchmark::State& state) { write_archive(state, 200, 10000); }
BENCHMARK(BM_WriterSmallEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriterLargeEntries(benchmark::State& state) { write_archive(state, 256 * 1024, 64); }
BENCHMARK(BM_WriterLargeEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint32_t LOOKUP_ENTRIES = 100000;

// The lookup archive: 100k entries of ~200 bytes, ids 0, 7, 14, ... spread over three
// namespaces. Written once per process (the benchmark function runs several times).
const std::filesystem::path& lookup_archive() {
  static const wendlecrow::testing::TempDir dir;
  static const std::filesystem::path path = [] {
    const auto pool = payload_pool(200);
    auto writer = WcaStreamWriter::create(dir / "lookup.wca");
    for (std::uint32_t id = 0; id < LOOKUP_ENTRIES; ++id) {
      (void)writer->add(LABELS[id % 3], id * 7, 0, pool[id % pool.size()]);
    }
    (void)writer->finish();
    return dir / "lookup.wca";
  }();
  return path;
}

// Lookups of random present keys.
void BM_ReaderLookup(benchmark::State& state) {
  auto reader = WcaReader::open(lookup_archive());
  if (!reader) {
    state.SkipWithError(reader.error().message().c_str());
    return;
  }
  std::mt19937 random(1);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::uint32_t id = static_cast<std::uint32_t>(random() % LOOKUP_ENTRIES);
    auto found = reader->get_file_in_namespace(LABELS[id % 3], id * 7);
    if (!found) {
      state.SkipWithError(found.error().message().c_str());
      break;
    }
    bytes += static_cast<std::int64_t>(found->size());
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  report_peak_memory(state);
}
BENCHMARK(BM_ReaderLookup)->UseRealTime();

}  // namespace
