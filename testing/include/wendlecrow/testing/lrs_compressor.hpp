// Test support: an LRS compressor, the inverse of dat::decompress_lrs, for fixtures, benchmarks
// and the sample-world generator. Greedy matching over a hash chain; the streams it writes are
// well formed (distances 1 to 4095, counts 2 to 17, the exact decompressed length declared).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace wendlecrow::testing {

struct LrsOptions {
  // How many earlier positions with the same 3-byte hash are tried per position: more finds
  // longer matches, fewer runs faster.
  unsigned max_chain = 32;
};

// Compresses `data` (at most 4 GiB - 1 bytes) into the stored form: u32 length, token stream.
std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> data, LrsOptions options = {});

}  // namespace wendlecrow::testing
