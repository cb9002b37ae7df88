/*
 * Wraps OpenSSL's one-shot digest calls for callers that hold the whole input in memory: MD5 as
 * base64 or lower-case hex text, and HMAC-SHA-256 as raw bytes.
 */
#include "wendlecrow/net/checksum.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "wendlecrow/common/text.hpp"

namespace wendlecrow::net {
namespace {

std::array<unsigned char, 16> md5(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, 16> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

}  // namespace

std::string md5_base64(std::span<const std::uint8_t> bytes) {
  const auto digest = md5(bytes);
  // 16 digest bytes encode to 24 base64 characters including the padding, and EVP_EncodeBlock adds
  // a terminating NUL that its returned length leaves out, so 25 of the 32 bytes are used.
  unsigned char text[32] = {};
  const int length = EVP_EncodeBlock(text, digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

std::string md5_hex(std::span<const std::uint8_t> bytes) {
  const auto digest = md5(bytes);
  return common::hex_lower(digest.data(), digest.size());
}

Hmac hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  Hmac out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
  return out;
}

}  // namespace wendlecrow::net
