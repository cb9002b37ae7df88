// How outputs name things: a resource by its shard key, a content by its SHA-256 digest text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wendlecrow::manifest {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`, in one pass.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// The full digest text: 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// Whether `c` is a digit of digest text: 0-9 or a-f.
bool is_lower_hex(char c);
// Whether `text` is a full digest text: exactly 64 lower-case hexadecimal characters.
bool is_full_digest(std::string_view text);
// "{namespace}:0x{file_id:08X}".
std::string format_shard_key(std::string_view namespace_label, std::uint32_t file_id);

}  // namespace wendlecrow::manifest
