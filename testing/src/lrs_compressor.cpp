/*
 * Compresses bytes in the LZ77 manner: a 32-bit size, then flag bytes, each followed by up to
 * eight tokens that are literals or two-byte back-references. compress_lrs() walks the input once,
 * asks Matcher for the longest earlier match and passes the result to TokenWriter. Positions are
 * inserted only after their search, including those inside a match, so a search sees earlier data
 * only.
 */
#include "wendlecrow/testing/lrs_compressor.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <limits>

#include "wendlecrow/common/byte_order.hpp"

namespace wendlecrow::testing {
namespace {

constexpr std::size_t MAX_DISTANCE = 4095;  // 12 bits
constexpr std::size_t MIN_MATCH = 3;        // a 2-byte reference saves nothing over 2 literals
constexpr std::size_t MAX_MATCH = 17;       // 4 bits + 2
constexpr unsigned HASH_BITS = 15;
constexpr std::size_t RING = MAX_DISTANCE + 1;  // positions a chain can still reach

// Writes tokens, opening a new flag byte before every eighth token and setting its bits for
// back-references, most significant bit first.
class TokenWriter {
 public:
  explicit TokenWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void literal(std::uint8_t value) {
    next_token(false);
    out_.push_back(value);
  }

  void back_reference(std::size_t distance, std::size_t count) {
    assert(distance >= 1 && distance <= MAX_DISTANCE && count >= 2 && count <= MAX_MATCH);
    next_token(true);
    // The low 8 distance bits come first, then the high 4 bits share a byte with count - 2:
    // distance 300 (0x12C) and count 5 give 0x2C, 0x13.
    out_.push_back(static_cast<std::uint8_t>(distance & 0xFF));
    out_.push_back(static_cast<std::uint8_t>(((distance >> 8) << 4) | (count - 2)));
  }

 private:
  void next_token(bool reference) {
    if (bit_ == 0) {
      // Kept as an index because later push_backs may reallocate the vector while this flag byte
      // still receives bits.
      flags_at_ = out_.size();
      out_.push_back(0);
      bit_ = 0x80;
    }
    if (reference) out_[flags_at_] |= bit_;
    // After the eighth token the bit shifts out to 0, which makes the next call open a new flag
    // byte.
    bit_ >>= 1;
  }

  std::vector<std::uint8_t>& out_;
  std::size_t flags_at_ = 0;
  std::uint8_t bit_ = 0;
};

struct Match {
  std::size_t distance = 0;
  std::size_t length = 0;
};

// Hash chains over the last 4096 positions: `head_` holds the latest position + 1 per hash of
// three bytes (0: none), `prev_` the previous position + 1 with the same hash.
class Matcher {
 public:
  Matcher(std::span<const std::uint8_t> data, unsigned max_chain)
      : data_(data), max_chain_(max_chain), head_(std::size_t{1} << HASH_BITS, 0) {}

  void insert(std::size_t pos) {
    if (pos + MIN_MATCH > data_.size()) return;
    std::uint32_t& head = head_[hash(pos)];
    // Overwrites the link of position pos - 4096, which is out of reach for later searches.
    prev_[pos % RING] = head;
    head = static_cast<std::uint32_t>(pos + 1);
  }

  Match longest(std::size_t pos) const {
    Match best;
    if (pos + MIN_MATCH > data_.size()) return best;
    const std::size_t max_length = std::min(MAX_MATCH, data_.size() - pos);
    std::uint32_t candidate = head_[hash(pos)];
    for (unsigned tries = 0; candidate != 0 && tries < max_chain_; ++tries) {
      const std::size_t from = candidate - 1;
      // Also guards the prev_ lookup below: a slot belongs to `from` only while `from` is within
      // the ring.
      if (pos - from > MAX_DISTANCE) break;  // chains run backwards: the rest is further away
      // The comparison may run past `pos` into the bytes being matched, so runs become overlapping
      // copies: in "aaaaaa", position 1 matches at distance 1 with length 5.
      std::size_t length = 0;
      while (length < max_length && data_[from + length] == data_[pos + length]) ++length;
      // Strictly longer, so among equal lengths the nearest match stays.
      if (length > best.length) {
        best = {pos - from, length};
        if (length == max_length) break;
      }
      candidate = prev_[from % RING];
    }
    return best;
  }

 private:
  std::size_t hash(std::size_t pos) const {
    const std::uint32_t v = static_cast<std::uint32_t>(data_[pos]) |
                            static_cast<std::uint32_t>(data_[pos + 1]) << 8 |
                            static_cast<std::uint32_t>(data_[pos + 2]) << 16;
    // The top 15 bits index head_. Colliding hashes cost only a wasted comparison, since longest()
    // compares the bytes themselves.
    return (v * 2654435761u) >> (32 - HASH_BITS);
  }

  std::span<const std::uint8_t> data_;
  unsigned max_chain_;
  std::vector<std::uint32_t> head_;
  std::array<std::uint32_t, RING> prev_{};
};

}  // namespace

std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> data, LrsOptions options) {
  // The size is stored in 32 bits, and so is each position + 1 in the hash chains.
  assert(data.size() <= std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint8_t> out;
  // Worst case is all literals: 10 bytes need 4 for the size, 10 for data and 2 flag bytes, and
  // the sum gives 16.
  out.reserve(4 + data.size() + data.size() / 8 + 1);
  common::append_le(out, static_cast<std::uint32_t>(data.size()));
  TokenWriter writer(out);
  Matcher matcher(data, options.max_chain);
  for (std::size_t pos = 0; pos < data.size();) {
    const Match match = matcher.longest(pos);
    if (match.length >= MIN_MATCH) {
      writer.back_reference(match.distance, match.length);
      for (std::size_t end = pos + match.length; pos < end; ++pos) matcher.insert(pos);
    } else {
      writer.literal(data[pos]);
      matcher.insert(pos++);
    }
  }
  return out;
}

}  // namespace wendlecrow::testing
