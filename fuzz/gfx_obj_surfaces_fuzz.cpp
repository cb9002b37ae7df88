// read_gfx_obj_surfaces over arbitrary bytes. A list it returns must be what the test builder
// encodes with the same count width; an absent list must be one the bytes cannot hold.
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "wendlecrow/dat/walk.hpp"
#include "wendlecrow/testing/resource_builders.hpp"

namespace {

using wendlecrow::fuzz::Bytes;

constexpr std::size_t COUNT_OFFSET = 8;

// Width of the packed count announced by its first byte.
unsigned count_width(std::uint8_t first) { return first < 0x80 ? 1 : first < 0xC0 ? 2 : 4; }

// Where the surface list would end, in 64 bits so that no declared count wraps; absent when the
// bytes end inside the count.
std::optional<std::uint64_t> declared_end(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= COUNT_OFFSET) return std::nullopt;
  const unsigned width = count_width(bytes[COUNT_OFFSET]);
  if (bytes.size() < COUNT_OFFSET + width) return std::nullopt;
  const auto at = [&](std::size_t i) { return std::uint64_t{bytes[COUNT_OFFSET + i]}; };
  std::uint64_t count = at(0);
  if (width == 2) count = (at(0) & 0x3F) << 8 | at(1);
  if (width == 4) count = (at(0) & 0x3F) << 24 | at(1) << 16 | at(3) << 8 | at(2);
  return COUNT_OFFSET + width + 4 * count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendlecrow;
  const auto bytes = fuzz::input_bytes(data, size);
  const auto surfaces = dat::read_gfx_obj_surfaces(bytes);
  const auto end = declared_end(bytes);
  fuzz::check(surfaces.has_value() == (end && *end <= size), "list present exactly when it fits");
  if (!surfaces) return 0;
  const Bytes encoded = testing::gfx_obj_bytes(testing::GfxObjSpec{
      .id = 0, .surface_ids = *surfaces, .count_bytes = count_width(data[COUNT_OFFSET])});
  fuzz::check(encoded.size() == *end, "encoding has the declared length");
  fuzz::check(std::equal(encoded.begin() + COUNT_OFFSET, encoded.end(), data + COUNT_OFFSET),
              "count and list re-encode to the input bytes");
  return 0;
}
