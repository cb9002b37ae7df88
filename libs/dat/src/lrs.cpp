// LRS decompression: the container's LZ-style compression of flagged files.
//
// Stored layout: a little-endian u32 with the decompressed length D, then a token stream. A flag
// byte announces the kinds of the next eight tokens, most significant bit first: 0 is a literal
// byte, 1 a back-reference of two bytes b0 b1 with distance b0 + 256 * (b1 >> 4) and count
// (b1 & 0x0F) + 2. Decoding stops at the first of: D bytes produced, the input exhausted, a
// back-reference with only one byte left, a zero distance. Nothing is reported.
#include <algorithm>
#include <cstring>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/dat/utils.hpp"

namespace wendlecrow::dat {
namespace {

// Each token takes at least one input byte and yields at most 17 output bytes per two input
// bytes, so an input of M token bytes can never expand beyond 17 * M / 2 bytes. Reserving no more
// than that keeps an implausible declared length from allocating gigabytes.
constexpr std::size_t MAX_COUNT = 17;
constexpr std::size_t GROUP_TOKENS = 8;
// The most a group of eight tokens (one flag byte, at most 16 token bytes) reads and writes.
constexpr std::size_t GROUP_INPUT = 1 + 2 * GROUP_TOKENS;
constexpr std::size_t GROUP_OUTPUT = MAX_COUNT * GROUP_TOKENS;
// Copies in 8-byte chunks may write up to 7 bytes past a reference's count.
constexpr std::size_t CHUNK_SLACK = 7;

std::size_t output_capacity(std::uint32_t declared, std::size_t token_bytes) {
  const std::size_t possible = token_bytes / 2 * MAX_COUNT + MAX_COUNT;
  return std::min<std::size_t>(declared, possible);
}

// Decodes into a buffer sized once. `limit` is min(D, what the input can produce): since the
// input can never produce `limit` bytes when it is below D, stopping at `limit` is the same as
// stopping at D, and every write stays inside the buffer.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> tokens, std::uint8_t* out, std::size_t limit)
      : in_(tokens.data()), in_len_(tokens.size()), out_(out), limit_(limit) {}

  // Runs to a stop rule and returns the output length.
  std::size_t run() {
    while (pos_ + GROUP_INPUT <= in_len_ && n_ + GROUP_OUTPUT + CHUNK_SLACK <= limit_) {
      if (!fast_group()) return n_;
      // Only the group's last token can consume the input's last byte.
      if (pos_ >= in_len_) return n_;
    }
    return careful_tail();
  }

 private:
  // One group of eight tokens with room for the largest group on both sides, so the only checks
  // left are the ones that depend on the token values. Returns false at a stop rule.
  bool fast_group() {
    const std::uint8_t flags = in_[pos_++];
    if (flags == 0) {  // eight literals, the common case of poorly compressible data
      std::memcpy(out_ + n_, in_ + pos_, GROUP_TOKENS);
      pos_ += GROUP_TOKENS;
      n_ += GROUP_TOKENS;
      return true;
    }
    for (unsigned mask = 0x80; mask != 0; mask >>= 1) {
      if ((flags & mask) == 0) {
        out_[n_++] = in_[pos_++];
        continue;
      }
      const std::size_t distance = in_[pos_] + 256u * (in_[pos_ + 1] >> 4);
      const std::size_t count = (in_[pos_ + 1] & 0x0Fu) + 2;
      if (distance == 0 || n_ == 0) return false;
      pos_ += 2;
      copy_fast(distance, count);
    }
    return true;
  }

  // Appends `count` bytes from `distance` back; the buffer has room for count + 7 bytes.
  void copy_fast(std::size_t distance, std::size_t count) {
    if (distance > n_) {  // reaches before the output's start: clamped positions
      copy_bytewise(distance, count);
      return;
    }
    std::uint8_t* dst = out_ + n_;
    const std::uint8_t* src = dst - distance;
    if (distance >= 8) {
      // Each 8-byte chunk reads only bytes written before it starts, so overlapping runs with
      // distance 8 or more come out right; bytes past `count` are overwritten later or cut off.
      for (std::size_t k = 0; k < count; k += 8) std::memcpy(dst + k, src + k, 8);
    } else if (distance == 1) {  // a run of one byte, common as padding
      std::memset(dst, *src, count);
    } else {
      for (std::size_t k = 0; k < count; ++k) dst[k] = src[k];
    }
    n_ += count;
  }

  // The reference copy: each byte from max(n - distance, 0), so short distances repeat recent
  // bytes and distances beyond the output start at its first byte. Stops at `limit_`.
  void copy_bytewise(std::size_t distance, std::size_t count) {
    for (std::size_t k = 0; k < count && n_ < limit_; ++k, ++n_) {
      out_[n_] = out_[n_ >= distance ? n_ - distance : 0];
    }
  }

  // Token by token with every stop rule, for the end of the input or the output.
  std::size_t careful_tail() {
    std::uint8_t flags = 0;
    unsigned mask = 0;
    for (;;) {
      if (mask == 0) {
        flags = in_[pos_++];
        mask = 0x80;
      }
      if ((flags & mask) != 0) {
        if (pos_ + 1 >= in_len_) break;
        const std::size_t distance = in_[pos_] + 256u * (in_[pos_ + 1] >> 4);
        const std::size_t count = (in_[pos_ + 1] & 0x0Fu) + 2;
        // A reference before any output has no source byte: decoding ends there.
        if (distance == 0 || n_ == 0) break;
        copy_bytewise(distance, count);
        pos_ += 2;
        if (n_ >= limit_) break;
      } else {
        if (pos_ >= in_len_) break;
        out_[n_++] = in_[pos_++];
        if (n_ >= limit_) break;
      }
      mask >>= 1;
      if (pos_ >= in_len_) break;
    }
    return n_;
  }

  const std::uint8_t* in_;
  std::size_t in_len_;
  std::size_t pos_ = 0;
  std::uint8_t* out_;
  std::size_t limit_;
  std::size_t n_ = 0;
};

}  // namespace

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> stored) {
  if (stored.size() < 4) return {stored.begin(), stored.end()};
  const auto declared = common::load_le<std::uint32_t>(stored.data());
  const auto tokens = stored.subspan(4);
  if (declared == 0 || tokens.empty()) return {};

  const std::size_t limit = output_capacity(declared, tokens.size());
  std::vector<std::uint8_t> out(limit);
  out.resize(Decoder(tokens, out.data(), limit).run());
  return out;
}

}  // namespace wendlecrow::dat
