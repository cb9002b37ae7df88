// LandblockInfo::unpack over arbitrary bytes; whatever decodes must survive a re-encoding.
#include <cstdint>

#include "fuzz_support.hpp"
#include "wendlecrow/dat/landblock.hpp"
#include "wendlecrow/testing/resource_builders.hpp"

// Re-encoded bytes are compared with a second encoding and never with the input, so a layout the
// builder would write differently is no failure; input that does not decode passes at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendlecrow;
  fuzz::check_reencoding(
      fuzz::input_bytes(data, size), dat::LandblockInfo::unpack,
      [](const dat::LandblockInfo& info) { return testing::landblock_info_bytes(info); },
      "LandblockInfo re-encoding");
  return 0;
}
