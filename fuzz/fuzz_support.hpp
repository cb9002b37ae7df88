// Shared pieces of the fuzz targets: checks that stop the run with a message (libFuzzer then
// records the input as a crash), a scratch file for the readers that open a path, and the
// re-encoding check of the resource decoders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::fuzz {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> input_bytes(const std::uint8_t* data, std::size_t size) {
  return {data, size};
}

// A broken property of the code under test: abort, so libFuzzer saves the input.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// One file per process, rewritten with every input: the DAT and archive readers open a path.
inline const std::filesystem::path& scratch_file(std::span<const std::uint8_t> bytes) {
  static const testing::TempDir dir;
  static const std::filesystem::path path = dir / "input.bin";
  testing::write_file(path, bytes);
  return path;
}

// For a decoder and the test builder that encodes its record: when `input` decodes, its encoding
// must decode again to a record that encodes to the same bytes. Bytes are compared rather than
// records because float fields may hold NaNs, which never compare equal.
template <class Decode, class Encode>
void check_reencoding(std::span<const std::uint8_t> input, Decode decode, Encode encode,
                      std::string_view what) {
  const auto first = decode(input);
  if (!first) return;
  const Bytes encoded = encode(*first);
  const auto second = decode(encoded);
  check(second.has_value(), what);
  check(encode(*second) == encoded, what);
}

}  // namespace wendlecrow::fuzz
