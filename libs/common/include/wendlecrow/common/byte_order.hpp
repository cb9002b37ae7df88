// Little-endian coding of fixed-width integers and floats, and unsigned LEB128.
// Every on-disk format of the project encodes and decodes its numbers through here.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace wendlecrow::common {

template <class T>
concept Scalar = std::integral<T> || std::floating_point<T>;

namespace detail {
template <std::size_t N>
using UnsignedOfSize = std::conditional_t<
    N == 1, std::uint8_t,
    std::conditional_t<N == 2, std::uint16_t,
                       std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;
}  // namespace detail

// Reads a T stored little-endian at `bytes` (which must hold sizeof(T) bytes).
template <Scalar T>
T load_le(const std::uint8_t* bytes) {
  using U = detail::UnsignedOfSize<sizeof(T)>;
  U raw = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    raw |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
  return std::bit_cast<T>(raw);
}

// Stores `value` little-endian at `bytes` (which must have room for sizeof(T) bytes).
template <Scalar T>
void store_le(std::uint8_t* bytes, T value) {
  using U = detail::UnsignedOfSize<sizeof(T)>;
  const U raw = std::bit_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
}

// Appends `value` little-endian to `out`.
template <Scalar T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, value);
}

inline void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Unsigned LEB128: seven bits per byte, low group first, bit 7 set on all but the last byte.
inline void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Decodes an unsigned LEB128 value from the front of `bytes` and advances past it.
// Returns nothing when the bytes end inside the value or the value exceeds 64 bits.
inline std::optional<std::uint64_t> take_leb128(std::span<const std::uint8_t>& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    const std::uint64_t group = bytes[i] & 0x7F;
    if (i == 9 && group > 1) return std::nullopt;
    value |= group << (7 * i);
    if ((bytes[i] & 0x80) == 0) {
      bytes = bytes.subspan(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace wendlecrow::common
