// Ed25519 keys and signatures (RFC 8032) through OpenSSL's EVP interface: the signatures of
// release records. Private keys are read from and written as PEM (PKCS#8, "BEGIN PRIVATE KEY"),
// the form `openssl genpkey -algorithm ed25519` writes; public keys as SPKI PEM ("BEGIN PUBLIC
// KEY", what `openssl pkey -pubout` writes) or as the base64 text of their 32 raw bytes, the form
// a web page embeds. No message of this module ever holds a private key's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendlecrow/common/expected.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace wendlecrow::manifest {

using Ed25519Signature = std::array<std::uint8_t, 64>;
using Ed25519RawPublicKey = std::array<std::uint8_t, 32>;

// Bytes that may hold a secret: overwritten with zeros when they go.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  ~SecretBytes();

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::vector<std::uint8_t>& storage() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Ed25519PublicKey {
 public:
  static Ed25519PublicKey from_raw(const Ed25519RawPublicKey& raw) { return Ed25519PublicKey(raw); }
  // A PEM public key (SPKI) or the base64 text of 32 raw bytes, surrounding whitespace ignored.
  // Fails with "not an Ed25519 public key: expected a PEM public key or the base64 text of 32
  // bytes" (or, for a PEM of another algorithm, "... is not Ed25519").
  static expected<Ed25519PublicKey, std::string> parse(std::string_view text);

  const Ed25519RawPublicKey& raw() const { return raw_; }
  // The base64 text of the raw bytes.
  std::string base64() const;
  // SPKI PEM, as `openssl pkey -pubout` writes it.
  std::string pem() const;
  // The key's id in release records: the SHA-256 of the raw bytes, 64 lower-case hex digits.
  std::string key_id() const;

  // Whether `signature` is this key's signature of exactly `message`.
  bool verify(std::span<const std::uint8_t> message, const Ed25519Signature& signature) const;

 private:
  explicit Ed25519PublicKey(const Ed25519RawPublicKey& raw) : raw_(raw) {}
  Ed25519RawPublicKey raw_;
};

class Ed25519PrivateKey {
 public:
  ~Ed25519PrivateKey();
  Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept;

  // A fresh key from OpenSSL's random generator.
  static expected<Ed25519PrivateKey, std::string> generate();
  // An unencrypted PEM private key. Fails with "not an unencrypted PEM private key" or
  // "a private key, but not Ed25519"; neither says anything of the bytes.
  static expected<Ed25519PrivateKey, std::string> parse_pem(std::span<const std::uint8_t> pem);

  // PKCS#8 PEM, as `openssl genpkey -algorithm ed25519` writes it.
  SecretBytes pem() const;
  Ed25519PublicKey public_key() const;
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  explicit Ed25519PrivateKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_ = nullptr;
};

}  // namespace wendlecrow::manifest
