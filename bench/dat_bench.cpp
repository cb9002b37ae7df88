// DAT container reading: opening a container of 100 000 files (header and whole directory) and
// reading every file back, half of them LRS-compressed. Reports files and content bytes per
// second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wendlecrow/dat/dat_database.hpp"
#include "wendlecrow/testing/asset_like.hpp"
#include "wendlecrow/testing/dat_writer.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace {

using wendlecrow::dat::DatDatabase;

constexpr std::uint32_t FILES = 100'000;

// Written once per process: file sizes 64 to 2 KiB, asset-like content, every other file
// compressed, 1024-byte blocks.
struct Container {
  wendlecrow::testing::TempDir dir;
  std::filesystem::path path = dir / "client_bench.dat";
  std::uint64_t content_bytes = 0;

  Container() {
    auto writer = wendlecrow::testing::DatWriter::create(path, 1024);
    if (!writer) std::abort();
    for (std::uint32_t i = 0; i < FILES; ++i) {
      const auto bytes = wendlecrow::testing::asset_like_bytes(64 + i * 7919 % 1985, i);
      content_bytes += bytes.size();
      writer->add_file(0x06000000 + i, bytes, {.compress = i % 2 == 0});
    }
    if (!writer->finish()) std::abort();
  }
};

const Container& container() {
  static const Container instance;
  return instance;
}

void BM_DatOpen(benchmark::State& state) {
  const Container& c = container();
  for (auto _ : state) {
    auto database = DatDatabase::new_(c.path);
    if (!database || database->files().size() != FILES) state.SkipWithError("open failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FILES));
}

void BM_DatOpenAndReadAll(benchmark::State& state) {
  const Container& c = container();
  for (auto _ : state) {
    auto database = DatDatabase::new_(c.path);
    if (!database) state.SkipWithError("open failed");
    for (const auto& [id, entry] : database->files()) {
      auto bytes = database->get_file(id);
      if (!bytes) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(bytes->data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FILES));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.content_bytes));
}

BENCHMARK(BM_DatOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatOpenAndReadAll)->Unit(benchmark::kMillisecond);

}  // namespace
