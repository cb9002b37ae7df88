// Test support: deterministic pseudo-random bytes that compress like game assets, for LRS
// round trips, benchmarks and sample containers: vertex-like float records, index lists, short
// texts from a small vocabulary, repeats of recent bytes and stretches of noise.
#pragma once

#include <cstdint>
#include <vector>

namespace wendlecrow::testing {

std::vector<std::uint8_t> asset_like_bytes(std::size_t size, std::uint64_t seed);

// Uniformly random bytes (incompressible).
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed);

}  // namespace wendlecrow::testing
