/*
 * Computes SHA-256 through OpenSSL and fixes the text forms of digests and shard keys.
 * `sha256_hex` goes through `sha256`, which uses an engine owned by the calling thread, so the
 * algorithm fetch and context allocation are paid once per hashing thread.
 */
#include "wendlecrow/manifest/digest.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "wendlecrow/common/text.hpp"

namespace wendlecrow::manifest {
namespace {

// One digest algorithm object and one context, fetched once and reused for every hash.
class Sha256Engine {
 public:
  Sha256Engine() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || ctx_ == nullptr) std::abort();
  }
  ~Sha256Engine() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  // A copy would free both OpenSSL handles twice.
  Sha256Engine(const Sha256Engine&) = delete;
  Sha256Engine& operator=(const Sha256Engine&) = delete;

  Sha256Digest digest(std::span<const std::uint8_t> bytes) {
    Sha256Digest out{};
    unsigned int length = 0;
    // Init resets the context, so nothing of the previous hash carries over.
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_, out.data(), &length) != 1 || length != out.size()) {
      std::abort();  // SHA-256 over memory cannot fail short of a broken crypto library
    }
    return out;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  // The context holds the running hash state; threads sharing one would corrupt each other's
  // digests.
  thread_local Sha256Engine engine;
  return engine.digest(bytes);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  const Sha256Digest digest = sha256(bytes);
  return common::hex_lower(digest.data(), digest.size());
}

std::string format_shard_key(std::string_view namespace_label, std::uint32_t file_id) {
  // Padded to eight upper-case digits: label "x" with id 0x1a2b gives "x:0x00001A2B".
  return fmt::format("{}:0x{:08X}", namespace_label, file_id);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Upper-case digits are refused, in line with what `sha256_hex` produces.
bool is_full_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex);
}

}  // namespace wendlecrow::manifest
