// The digests object stores use besides SHA-256 (wendlecrow/manifest/digest.hpp): MD5 for
// Content-MD5 and single-part ETags, and HMAC-SHA256 for signing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wendlecrow::net {

using Hmac = std::array<std::uint8_t, 32>;

// Base64 of the MD5 of `bytes` (the Content-MD5 header).
std::string md5_base64(std::span<const std::uint8_t> bytes);
// Lower-case hex MD5 of `bytes` (the ETag of a single-part object, without quotes).
std::string md5_hex(std::span<const std::uint8_t> bytes);
Hmac hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

}  // namespace wendlecrow::net
