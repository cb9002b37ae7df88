// Every operation is one EVP call sequence: Ed25519 signs the message itself, so DigestSign and
// DigestVerify run one-shot with no digest. OpenSSL's error queue is emptied after each failure,
// so that no later caller finds (and prints) an error of ours.
#include "wendlecrow/manifest/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <utility>

#include "wendlecrow/common/base64.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"

namespace wendlecrow::manifest {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// The BIO reads the caller's memory in place, without a copy, so `bytes` must outlive it.
Bio read_bio(std::span<const std::uint8_t> bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// A password callback that gives none: an encrypted key fails instead of asking the terminal.
int no_password(char*, int, int, void*) { return 0; }

// What a memory BIO holds.
std::vector<std::uint8_t> bio_bytes(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied out before the BIO is freed.
  // A length of zero or less gives an empty vector.
  const long length = BIO_get_mem_data(bio, &data);
  return std::vector<std::uint8_t>(data, data + (length > 0 ? length : 0));
}

// `length` goes in as the room available and comes back as the bytes written. Callers holding a
// key from outside must check its type first, because another kind of key would end the process
// here.
Ed25519RawPublicKey raw_public_of(EVP_PKEY* key) {
  Ed25519RawPublicKey raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
    std::abort();  // every key of this module is an Ed25519 key
  }
  return raw;
}

expected<Ed25519PublicKey, std::string> parse_public_pem(std::string_view text) {
  const Bio bio =
      read_bio(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // This accepts a public key of whatever algorithm the PEM text names, which is why the id is
  // tested below before raw_public_of sees the key.
  const Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_password, nullptr));
  ERR_clear_error();
  if (!key) return unexpected(std::string("not an Ed25519 public key: unreadable PEM public key"));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return unexpected(std::string("not an Ed25519 public key: the PEM public key is not Ed25519"));
  }
  return Ed25519PublicKey::from_raw(raw_public_of(key.get()));
}

// Blank text gives an empty view. Otherwise both ends are inclusive positions, hence the + 1: in "
// ab\n" they are 1 and 2, and the length is 2.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// The PEM header decides the form, and trimming comes first so that leading blanks cannot hide it.
// Text without that header is taken as base64 and must decode to exactly 32 bytes, which also
// makes the copy below fill the array completely.
expected<Ed25519PublicKey, std::string> Ed25519PublicKey::parse(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with("-----BEGIN PUBLIC KEY-----")) return parse_public_pem(text);
  const auto raw = common::base64_decode(text);
  if (!raw || raw->size() != 32) {
    return unexpected(std::string(
        "not an Ed25519 public key: expected a PEM public key or the base64 text of 32 bytes"));
  }
  Ed25519RawPublicKey bytes{};
  std::copy(raw->begin(), raw->end(), bytes.begin());
  return from_raw(bytes);
}

std::string Ed25519PublicKey::base64() const { return common::base64_encode(raw_); }

std::string Ed25519PublicKey::pem() const {
  // The raw bytes are wrapped in an OpenSSL key for this one call; the object itself keeps no
  // handle.
  const Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()));
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) std::abort();
  const auto bytes = bio_bytes(bio.get());
  return std::string(bytes.begin(), bytes.end());
}

// The hash covers the 32 raw bytes, not their text, so a key has the same id whether it was parsed
// from PEM or from base64.
std::string Ed25519PublicKey::key_id() const {
  const Sha256Digest digest = sha256(raw_);
  return common::hex_lower(digest.data(), digest.size());
}

// Answers false for a wrong signature and equally for a key OpenSSL rejects or a failed
// allocation. The && chain stops at the first failure, so the later calls never get a null key or
// context.
bool Ed25519PublicKey::verify(std::span<const std::uint8_t> message,
                              const Ed25519Signature& signature) const {
  const Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()));
  const Context ctx(EVP_MD_CTX_new());
  const bool valid = key && ctx &&
                     EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                      message.size()) == 1;
  ERR_clear_error();
  return valid;
}

// EVP_PKEY_free accepts null, which is what a moved-from object holds.
Ed25519PrivateKey::~Ed25519PrivateKey() { EVP_PKEY_free(key_); }

// Ownership passes on and the source is left null, so the key is freed once. A moved-from object
// can only be destroyed or assigned to; its other methods need a key.
Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)) {}

// Swapping hands the old key to `other`, whose destructor frees it later. Moving an object onto
// itself changes nothing.
Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&& other) noexcept {
  std::swap(key_, other.key_);
  return *this;
}

expected<Ed25519PrivateKey, std::string> Ed25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ERR_clear_error();
  if (key == nullptr) return unexpected(std::string("OpenSSL could not generate an Ed25519 key"));
  return Ed25519PrivateKey(key);
}

expected<Ed25519PrivateKey, std::string> Ed25519PrivateKey::parse_pem(
    std::span<const std::uint8_t> pem) {
  const Bio bio = read_bio(pem);
  // For an encrypted key no_password supplies an empty answer, so the read fails and the caller
  // gets the "unencrypted" message.
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  ERR_clear_error();
  if (!key) return unexpected(std::string("not an unencrypted PEM private key"));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return unexpected(std::string("a private key, but not Ed25519"));
  }
  // Until this release the smart pointer owns the key and frees it on the error returns above.
  return Ed25519PrivateKey(key.release());
}

SecretBytes Ed25519PrivateKey::pem() const {
  // A secure-memory BIO wipes its buffer when freed, which an ordinary memory BIO is not made for.
  // The copy taken out of it goes to SecretBytes, whose destructor wipes what it holds.
  const Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    std::abort();
  }
  return SecretBytes(bio_bytes(bio.get()));
}

Ed25519PublicKey Ed25519PrivateKey::public_key() const {
  return Ed25519PublicKey::from_raw(raw_public_of(key_));
}

// Ed25519 is deterministic: the same key and message give the same signature, and no random source
// is needed here.
Ed25519Signature Ed25519PrivateKey::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature signature{};
  // In: the room in `signature`. Out: the bytes written, which must fill it exactly.
  std::size_t length = signature.size();
  const Context ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    std::abort();  // signing memory with a valid Ed25519 key cannot fail short of a broken library
  }
  return signature;
}

}  // namespace wendlecrow::manifest
