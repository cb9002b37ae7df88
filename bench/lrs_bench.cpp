// LRS decompression throughput, in bytes of output per second, on streams written by the test
// compressor: asset-like data (literals mixed with back-references), incompressible data
// (literals only) and long runs (short overlapping back-references); and the test compressor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "wendlecrow/dat/utils.hpp"
#include "wendlecrow/testing/asset_like.hpp"
#include "wendlecrow/testing/lrs_compressor.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Decompresses `files` stored streams per iteration.
void run(benchmark::State& state, const std::vector<Bytes>& stored, std::size_t output_bytes) {
  for (auto _ : state) {
    for (const Bytes& file : stored) {
      auto out = wendlecrow::dat::decompress_lrs(file);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stored.size()));
}

// 16 MiB of content in files of the given size.
template <class Make>
void bench_files(benchmark::State& state, Make make) {
  const auto file_size = static_cast<std::size_t>(state.range(0));
  const std::size_t files = std::max<std::size_t>(1, (std::size_t{16} << 20) / file_size);
  std::vector<Bytes> stored;
  std::size_t input = 0, compressed = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const Bytes content = make(file_size, i + 1);
    stored.push_back(wendlecrow::testing::compress_lrs(content));
    input += content.size();
    compressed += stored.back().size();
  }
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(input);
  run(state, stored, input);
}

void BM_LrsAssetLike(benchmark::State& state) {
  bench_files(state, wendlecrow::testing::asset_like_bytes);
}
void BM_LrsIncompressible(benchmark::State& state) {
  bench_files(state, wendlecrow::testing::random_bytes);
}
void BM_LrsRuns(benchmark::State& state) {
  bench_files(state, [](std::size_t size, std::uint64_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i / 300 + seed) % 7);
    return out;
  });
}

// The test compressor, which the sample-world generator runs over tens of megabytes.
void BM_LrsCompressAssetLike(benchmark::State& state) {
  const Bytes content = wendlecrow::testing::asset_like_bytes(std::size_t{16} << 20, 1);
  for (auto _ : state) {
    auto stored = wendlecrow::testing::compress_lrs(content);
    benchmark::DoNotOptimize(stored.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

BENCHMARK(BM_LrsAssetLike)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LrsIncompressible)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LrsRuns)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LrsCompressAssetLike)->Unit(benchmark::kMillisecond);

}  // namespace
