// Ed25519 through OpenSSL: RFC 8032's first test vector, key texts in and out, refusals.
#include "wendlecrow/manifest/ed25519.hpp"

#include <gtest/gtest.h>

#include "wendlecrow/common/base64.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::manifest {
namespace {

using wendlecrow::testing::bytes_of;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The PKCS#8 PEM of a raw 32-byte Ed25519 seed, as `openssl genpkey` lays it out.
std::string pkcs8_pem(std::string_view seed_hex) {
  std::vector<std::uint8_t> der = from_hex("302e020100300506032b657004220420");
  const auto seed = from_hex(seed_hex);
  der.insert(der.end(), seed.begin(), seed.end());
  return "-----BEGIN PRIVATE KEY-----\n" + common::base64_encode(der) +
         "\n-----END PRIVATE KEY-----\n";
}

// RFC 8032, section 7.1, TEST 1 (the empty message).
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, Rfc8032FirstVector) {
  const std::string pem = pkcs8_pem(kSeed);
  auto key = Ed25519PrivateKey::parse_pem(bytes_of(pem));
  ASSERT_TRUE(key) << key.error();
  const Ed25519PublicKey public_key = key->public_key();
  EXPECT_EQ(common::hex_lower(public_key.raw().data(), 32), kPublic);
  Ed25519Signature signature = key->sign({});
  EXPECT_EQ(common::hex_lower(signature.data(), 64), kSignature);
  EXPECT_TRUE(public_key.verify({}, signature));
  signature[10] ^= 1;
  EXPECT_FALSE(public_key.verify({}, signature));
  // Written back exactly as read: the PKCS#8 form of genpkey.
  const auto written = key->pem();
  EXPECT_EQ(std::string(written.bytes().begin(), written.bytes().end()), pem);
}

TEST(Ed25519, PublicKeyTextsRoundTrip) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key) << key.error();
  const Ed25519PublicKey public_key = key->public_key();
  for (const std::string& text :
       {public_key.base64(), public_key.pem(), "\n  " + public_key.base64() + "\n"}) {
    auto parsed = Ed25519PublicKey::parse(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->raw(), public_key.raw());
  }
  EXPECT_EQ(public_key.key_id().size(), 64u);
  const std::vector<std::uint8_t> message = bytes_of("a release");
  EXPECT_TRUE(public_key.verify(message, key->sign(message)));
  auto other = Ed25519PrivateKey::generate();
  EXPECT_FALSE(other->public_key().verify(message, key->sign(message)));
}

TEST(Ed25519, RefusesWhatIsNotAKeyWithoutQuotingIt) {
  const std::string private_pem = pkcs8_pem(kSeed);
  const std::string no_public =
      "not an Ed25519 public key: expected a PEM public key or the base64 text of 32 bytes";
  const std::pair<std::string, std::string> public_cases[] = {
      {"", no_public},
      {common::base64_encode(std::string(31, 'x')), no_public},
      {private_pem, no_public},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "not an Ed25519 public key: unreadable PEM public key"},
  };
  for (const auto& [text, message] : public_cases) {
    auto parsed = Ed25519PublicKey::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message);
  }
  auto public_key = Ed25519PrivateKey::parse_pem(bytes_of(private_pem))->public_key();
  for (const std::string& text : {std::string(), public_key.pem(), std::string("garbage"),
                                  private_pem.substr(0, private_pem.size() / 2)}) {
    auto parsed = Ed25519PrivateKey::parse_pem(bytes_of(text));
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "not an unencrypted PEM private key");
  }
}

}  // namespace
}  // namespace wendlecrow::manifest
