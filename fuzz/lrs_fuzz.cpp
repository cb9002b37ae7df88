// decompress_lrs over arbitrary stored bytes, compared with a token-by-token reading of the
// format that follows every stop rule literally (the library decodes whole groups of eight
// tokens where it can). The input is also compressed by the test compressor and must come back
// unchanged.
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/dat/utils.hpp"
#include "wendlecrow/testing/lrs_compressor.hpp"

namespace {

using wendlecrow::fuzz::Bytes;

// Decodes one token at a time, growing the output as it goes. A back-reference before any
// output has no source byte and ends decoding, as in the library.
Bytes reference_decompress(std::span<const std::uint8_t> stored) {
  if (stored.size() < 4) return {stored.begin(), stored.end()};
  const auto declared = wendlecrow::common::load_le<std::uint32_t>(stored.data());
  const auto tokens = stored.subspan(4);
  Bytes out;
  if (declared == 0 || tokens.empty()) return out;
  std::size_t i = 0;
  std::uint8_t flags = 0;
  unsigned mask = 0;
  for (;;) {
    if (mask == 0) {
      flags = tokens[i++];
      mask = 0x80;
    }
    if ((flags & mask) != 0) {
      if (i + 1 >= tokens.size()) return out;
      const std::size_t distance = tokens[i] + 256u * (tokens[i + 1] >> 4);
      const std::size_t count = (tokens[i + 1] & 0x0Fu) + 2;
      if (distance == 0 || out.empty()) return out;
      for (std::size_t k = 0; k < count; ++k) {
        if (out.size() == declared) return out;
        const std::size_t n = out.size();
        out.push_back(out[n >= distance ? n - distance : 0]);
      }
      i += 2;
    } else {
      if (i >= tokens.size()) return out;
      out.push_back(tokens[i++]);
    }
    if (out.size() == declared) return out;
    mask >>= 1;
    if (i >= tokens.size()) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendlecrow;
  const auto input = fuzz::input_bytes(data, size);
  fuzz::check(dat::decompress_lrs(input) == reference_decompress(input),
              "decoding matches the token-by-token reading");
  const Bytes stored = testing::compress_lrs(input);
  fuzz::check(dat::decompress_lrs(stored) == Bytes(input.begin(), input.end()),
              "compressed bytes decompress to the input");
  return 0;
}
