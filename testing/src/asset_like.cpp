/*
 * Builds byte buffers that depend only on a size and a seed. One function strings together
 * randomly chosen pieces (stepping floats, rising indices, words, altered copies of earlier
 * output, noise) until the size is reached; the other fills a buffer with random bytes alone. The
 * pieces append to one vector and draw from one random state, so adding, dropping or reordering a
 * draw changes the bytes that follow.
 */
#include "wendlecrow/testing/asset_like.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "wendlecrow/common/byte_order.hpp"

namespace wendlecrow::testing {
namespace {

// SplitMix64: small, fast and the same everywhere, so fixtures are reproducible.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The bound must not be 0, as the remainder divides by it.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

// Positions with small steps, as in a mesh's vertex list.
void vertex_records(std::vector<std::uint8_t>& out, Random& random) {
  const std::size_t count = 4 + random.below(40);
  std::array<float, 3> at{0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < count; ++i) {
    for (float& axis : at) {
      // A draw of 0 to 8 becomes a step of -1.0 to 1.0 in quarters: 6 gives 0.5. The cast to int
      // comes before the subtraction because an unsigned draw below 4 would wrap.
      axis += static_cast<float>(static_cast<int>(random.below(9)) - 4) * 0.25f;
      common::append_le(out, axis);
    }
  }
}

// Ascending small indices, as in a triangle or id list.
void index_list(std::vector<std::uint8_t>& out, Random& random) {
  const std::size_t count = 8 + random.below(64);
  std::uint16_t index = static_cast<std::uint16_t>(random.below(512));
  for (std::size_t i = 0; i < count; ++i) {
    // A step of 0 lets an index repeat. The highest value reached is 511 + 71 * 3 = 724, well
    // inside 16 bits.
    index = static_cast<std::uint16_t>(index + random.below(4));
    common::append_le(out, index);
  }
}

void text(std::vector<std::uint8_t>& out, Random& random) {
  static constexpr std::array<std::string_view, 12> WORDS{
      "surface", "texture", "model", "portal", "cell",  "landblock",
      "the ",    "of ",     "_",     "0x0100", "setup", "palette"};
  const std::size_t count = 3 + random.below(12);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view word = WORDS[random.below(WORDS.size())];
    out.insert(out.end(), word.begin(), word.end());
  }
}

// A copy of recent bytes with a changed byte or two.
void repeat(std::vector<std::uint8_t>& out, Random& random) {
  // Appending nothing is fine here: the caller's loop just draws another piece.
  if (out.size() < 64) return;
  const std::size_t length = 16 + random.below(240);
  // Early on this can be less than the length. With 64 bytes out and a length of 100, copying
  // starts at 0 and from byte 64 reads what the loop has just appended.
  const std::size_t back = std::min(out.size(), length + random.below(3000));
  const std::size_t from = out.size() - back;
  for (std::size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
  // The XOR value is 1 to 255, never 0, so the chosen byte is sure to change.
  out[out.size() - 1 - random.below(length)] ^= static_cast<std::uint8_t>(1 + random.below(255));
}

void noise(std::vector<std::uint8_t>& out, Random& random) {
  const std::size_t count = 8 + random.below(96);
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(random.next()));
}

}  // namespace

std::vector<std::uint8_t> asset_like_bytes(std::size_t size, std::uint64_t seed) {
  Random random(seed);
  std::vector<std::uint8_t> out;
  // The longest piece is 43 vertices of 12 bytes, 516 in all, so the overshoot fits the spare room
  // without reallocation.
  out.reserve(size + 1024);
  while (out.size() < size) {
    switch (random.below(10)) {
      case 0:
      case 1:
      case 2:
        vertex_records(out, random);
        break;
      case 3:
      case 4:
        index_list(out, random);
        break;
      case 5:
        text(out, random);
        break;
      case 6:
      case 7:
        repeat(out, random);
        break;
      default:
        noise(out, random);
        break;
    }
  }
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  Random random(seed);
  std::vector<std::uint8_t> out(size);
  for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(random.next());
  return out;
}

}  // namespace wendlecrow::testing
