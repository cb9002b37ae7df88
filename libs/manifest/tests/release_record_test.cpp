// Release records: what the writer signs the reader opens with the key, and nothing else; every
// malformed, oversized or hostile record is refused with a message naming what is wrong.
#include "wendlecrow/manifest/release_record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wendlecrow/common/base64.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::manifest {
namespace {

using wendlecrow::testing::bytes_of;

// The files are in ascending byte order, which decoding demands: "manifest.json" precedes
// "manifest/eor-portal.bin" because "." (0x2E) sorts before "/" (0x2F). The expiry is in Unix
// seconds and is printed as 2030-03-17T17:46:40Z.
ReleasePayload sample_payload() {
  return {7,
          1900000000,
          {{"boot.wca", 28, std::string(64, 'b')},
           {"manifest.json", 512, std::string(64, 'a')},
           {"manifest/eor-portal.bin", 24, std::string(64, 'c')}}};
}

// Gives each test a newly generated key pair, so expected messages have to be built from the key
// id at run time.
class ReleaseRecordTest : public ::testing::Test {
 protected:
  Ed25519PrivateKey key_ = *Ed25519PrivateKey::generate();
  // Members are initialised in the order they are declared, so this one must stay below key_.
  Ed25519PublicKey public_key_ = key_.public_key();
};

TEST_F(ReleaseRecordTest, SignedRecordOpensWithItsKey) {
  const ReleasePayload payload = sample_payload();
  // This one string is compared, signed and looked for in the envelope. The signature covers exact
  // bytes, so any change in the layout would change what is signed.
  const std::string payload_bytes = encode_release_payload(payload);
  EXPECT_EQ(payload_bytes, R"({
  "release_version": 7,
  "expires": "2030-03-17T17:46:40Z",
  "files": [
    {
      "path": "boot.wca",
      "size": 28,
      "sha256": ")" + std::string(64, 'b') +
                               R"("
    },
    {
      "path": "manifest.json",
      "size": 512,
      "sha256": ")" + std::string(64, 'a') +
                               R"("
    },
    {
      "path": "manifest/eor-portal.bin",
      "size": 24,
      "sha256": ")" + std::string(64, 'c') +
                               R"("
    }
  ]
})");
  const std::string record = encode_release_record(payload_bytes, key_);
  auto opened = open_release_record(bytes_of(record), public_key_);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, payload);
  // Reading without a key must give the same payload; this path takes no key and so says nothing
  // about who signed the record.
  EXPECT_EQ(*read_release_unverified(bytes_of(record)), payload);
  // The envelope holds the payload's exact bytes and the signature over their PAE.
  const auto envelope = decode_release_envelope(bytes_of(record));
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->payload, payload_bytes);
  EXPECT_EQ(envelope->key_id, public_key_.key_id());
  const std::string pae = pre_authentication_encoding(RELEASE_PAYLOAD_TYPE, payload_bytes);
  // The encoding puts a byte length before both the type and the payload, so the border between
  // them can't be shifted without changing the signed text. 39 is the length of the payload type.
  EXPECT_EQ(pae, fmt::format("DSSEv1 39 application/vnd.wendlecrow.release+json {} {}",
                             payload_bytes.size(), payload_bytes));
  // Verifies directly with the key, independently of open_release_record, which would hide an
  // error shared by the writer and the reader.
  EXPECT_TRUE(public_key_.verify(bytes_of(pae), envelope->signature));
}

// A record made with another payload, key id or signature than the writer gave it.
std::string envelope_text(std::string_view payload, std::string_view key_id,
                          const Ed25519Signature& signature) {
  // Written by hand so that payload, key id and signature can disagree, which
  // encode_release_record doesn't allow. Doubled braces are fmt's spelling of single ones. Nothing
  // is escaped here, so the key id must be plain text such as hex digits.
  return fmt::format(
      R"({{"payloadType": "application/vnd.wendlecrow.release+json", "payload": "{}",)"
      R"( "signatures": [{{"keyid": "{}", "sig": "{}"}}]}})",
      common::base64_encode(payload), key_id, common::base64_encode(signature));
}

TEST_F(ReleaseRecordTest, TamperingAndOtherKeysAreRefused) {
  const std::string payload = encode_release_payload(sample_payload());
  // Supplies a genuine signature for the unchanged payload; the cases below pair it with other
  // content or alter it.
  const auto envelope = *decode_release_envelope(bytes_of(encode_release_record(payload, key_)));
  const Ed25519PrivateKey other = *Ed25519PrivateKey::generate();
  std::string changed_payload = payload;
  // The first '7' in the text is the release version, so the payload becomes a well-formed version
  // 8 and the signature alone can give the change away.
  changed_payload[changed_payload.find('7')] = '8';
  Ed25519Signature changed_signature = envelope.signature;
  // Flipping one bit keeps the signature at 64 bytes, so the record passes the envelope's format
  // checks and fails in verification.
  changed_signature[0] ^= 0x01;
  const std::string id = public_key_.key_id();
  const std::string no_verify = "signature does not verify with key " + id;
  // A different key id gets a message of its own naming both keys. A record that claims our key id
  // but was signed by another key fails verification, which shows that the id is a label and not
  // proof.
  const std::pair<std::string, std::string> cases[] = {
      {envelope_text(changed_payload, id, envelope.signature), no_verify},
      {envelope_text(payload, id, changed_signature), no_verify},
      // Another key's record, and another key's signature under our key id.
      {encode_release_record(payload, other),
       fmt::format("signed by key {}, not by the given key {}", other.public_key().key_id(), id)},
      {envelope_text(
           payload, id,
           other.sign(bytes_of(pre_authentication_encoding(RELEASE_PAYLOAD_TYPE, payload)))),
       no_verify},
      // A signature over the payload alone, without the PAE around it.
      {envelope_text(payload, id, key_.sign(bytes_of(payload))), no_verify},
  };
  for (const auto& [record, message] : cases) {
    auto opened = open_release_record(bytes_of(record), public_key_);
    ASSERT_FALSE(opened) << record;
    // Comparing the whole message also fixes which check refuses the record, not just that some
    // check does.
    EXPECT_EQ(opened.error(), message);
  }
}

TEST(ReleaseRecord, HostileEnvelopesAreRefused) {
  const std::string id(64, 'a');
  // 64 zero bytes have the right length for a signature. decode_release_envelope gets no key and
  // checks form only, so they are enough for these cases.
  const std::string sig = common::base64_encode(std::string(64, '\0'));
  const std::string payload = common::base64_encode(std::string_view("{}"));
  // Adds the outer braces, so that a case can leave out, repeat or mistype members freely.
  const auto with = [&](std::string_view members) { return "{" + std::string(members) + "}"; };
  const std::string type = R"("payloadType": "application/vnd.wendlecrow.release+json")";
  const std::string one_signature =
      fmt::format(R"("signatures": [{{"keyid": "{}", "sig": "{}"}}])", id, sig);
  // The text "e30=" is base64 for "{}", and "e30" fails just for its dropped padding. A repeated
  // member is refused even when both values are equal, since parsers differ on which one counts.
  // Seven nested lists are one level over the limit of 6, and the last record is one byte over the
  // size limit, which is reported instead of a JSON error.
  const std::pair<std::string, std::string> cases[] = {
      {"",
       "record is not JSON: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or "
       "a literal"},
      {"[]", "record is not an object"},
      {with(R"("payload": "e30=", )" + one_signature), "record.payloadType is missing"},
      {with(R"("payloadType": "application/json", "payload": "e30=", )" + one_signature),
       R"(record.payloadType is "application/json", expected "application/vnd.wendlecrow.release+json")"},
      {with(type + R"(, "payload": "e30", )" + one_signature), "record.payload is not base64 text"},
      {with(type + R"(, "payload": 5, )" + one_signature), "record.payload is not a string"},
      {with(type + R"(, "payload": "e30=", "signatures": [])"),
       "record.signatures is not a list of exactly one signature"},
      {with(type + R"(, "payload": "e30=", "signatures": {})"),
       "record.signatures is not a list of exactly one signature"},
      {with(
           type +
           fmt::format(
               R"(, "payload": "e30=", "signatures": [{{"keyid": "{}", "sig": "{}"}}, {{"keyid": "{}", "sig": "{}"}}])",
               id, sig, id, sig)),
       "record.signatures is not a list of exactly one signature"},
      {with(type +
            fmt::format(R"(, "payload": "e30=", "signatures": [{{"keyid": "{}", "sig": "{}"}}])",
                        std::string(64, 'A'), sig)),
       "record.signatures[0].keyid is not 64 lower-case hexadecimal digits"},
      {with(type +
            fmt::format(R"(, "payload": "e30=", "signatures": [{{"keyid": "{}", "sig": "{}"}}])",
                        id, common::base64_encode(std::string(63, '\0')))),
       "record.signatures[0].sig is not the base64 text of 64 bytes"},
      {with(type + fmt::format(R"(, "payload": "e30=", "signatures": [{{"keyid": "{}"}}])", id)),
       "record.signatures[0].sig is missing"},
      {with(type + R"(, "payload": "e30=", "payload": "e30=", )" + one_signature),
       R"(record repeats the member "payload")"},
      {std::string(7, '[') + std::string(7, ']'), "record is JSON nested deeper than 6 levels"},
      {std::string(MAX_RECORD_BYTES + 1, ' '),
       "1048577 bytes, more than the 1048576 a release record may have"},
  };
  for (const auto& [record, message] : cases) {
    auto decoded = decode_release_envelope(bytes_of(record));
    ASSERT_FALSE(decoded) << record;
    EXPECT_EQ(decoded.error(), message) << record;
  }
  // A string holding brackets is not nesting.
  auto quoted = decode_release_envelope(bytes_of(
      with(type + R"(, "payload": ")" + payload + R"(", "x": "[[[[[[[[\"[[", )" + one_signature)));
  // The string under "x" has more brackets than the 6 levels allowed, and an escaped quote that
  // must not be taken for its end. It also shows that an unknown member doesn't make the envelope
  // invalid.
  EXPECT_TRUE(quoted) << quoted.error();
}

TEST(ReleaseRecord, HostilePayloadsAreRefused) {
  const std::string digest(64, 'a');
  // The size is inserted as raw text, not as a number, so that a case can use spellings such as -0
  // that formatting an integer would not produce.
  const auto file = [&](std::string_view path, std::string_view size = "1") {
    return fmt::format(R"({{"path": "{}", "size": {}, "sha256": "{}"}})", path, size, digest);
  };
  const auto payload = [](std::string_view members) { return "{" + std::string(members) + "}"; };
  const std::string files = R"("files": [])";
  // 9007199254740991 is 2^53 - 1, up to which a double holds every whole number exactly; the cases
  // use the next value, 2^53. Numbers are judged by spelling too: 1.0, 1e0 and -0 are refused
  // although their values are whole. Leaving out "expires" is allowed, as the row that gets as far
  // as the missing files shows, but null is not. February 30 has the right shape and is still
  // refused. Offset 35 is the byte just after the closing brace, and offset 11 lies inside the
  // string after "a".
  const std::pair<std::string, std::string> cases[] = {
      {payload(files), "payload.release_version is missing"},
      {payload(R"("release_version": 0, )" + files),
       "payload.release_version is not a whole number from 1 to 9007199254740991"},
      {payload(R"("release_version": 9007199254740992, )" + files),
       "payload.release_version is not a whole number from 1 to 9007199254740991"},
      {payload(R"("release_version": -1, )" + files),
       "payload.release_version is not a whole number from 1 to 9007199254740991"},
      {payload(R"("release_version": 1.5, )" + files),
       "payload.release_version is not a whole number from 1 to 9007199254740991"},
      {payload(R"("release_version": 1.0, )" + files),
       "payload.release_version is not a whole number from 1 to 9007199254740991"},
      {payload(R"("release_version": 1e0, )" + files),
       "payload.release_version is not a whole number from 1 to 9007199254740991"},
      {payload(R"("release_version": "1", )" + files),
       "payload.release_version is not a whole number from 1 to 9007199254740991"},
      {payload(R"("release_version": 1, "expires": null, )" + files),
       "payload.expires is not a UTC time YYYY-MM-DDTHH:MM:SSZ"},
      {payload(R"("release_version": 1, "expires": "2030-02-30T00:00:00Z", )" + files),
       "payload.expires is not a UTC time YYYY-MM-DDTHH:MM:SSZ"},
      {payload(R"("release_version": 1)"), "payload.files is missing"},
      {payload(R"("release_version": 1, "files": {})"), "payload.files is not a list"},
      {payload(R"("release_version": 1, "files": [5])"), "payload.files[0] is not an object"},
      {payload(R"("release_version": 1, "files": [)" + file("../x") + "]"),
       R"(payload.files[0].path "../x" is not a path inside the tree)"},
      {payload(R"("release_version": 1, "files": [)" + file("/etc/passwd") + "]"),
       R"(payload.files[0].path "/etc/passwd" is not a path inside the tree)"},
      {payload(R"("release_version": 1, "files": [)" + file("a", "9007199254740992") + "]"),
       "payload.files[0].size is not a whole number from 0 to 9007199254740991"},
      {payload(R"("release_version": 1, "files": [)" + file("a", "-0") + "]"),
       "payload.files[0].size is not a whole number from 0 to 9007199254740991"},
      {payload(R"("release_version": 1, "files": [{"path": "a", "size": 1, "sha256": "AB"}])"),
       "payload.files[0].sha256 is not 64 lower-case hexadecimal digits"},
      {payload(R"("release_version": 1, "files": [)" + file("b") + ", " + file("a") + "]"),
       R"(payload.files[1].path "a" does not come after "b": paths ascend, each once)"},
      {payload(R"("release_version": 1, "files": [)" + file("a") + ", " + file("a") + "]"),
       R"(payload.files[1].path "a" does not come after "a": paths ascend, each once)"},
      {payload(R"("release_version": 1, "release_version": 2, )" + files),
       R"(payload repeats the member "release_version")"},
      // The JSON parser alone would end the document at the zero byte and read version 1.
      {payload(R"("release_version": 1, )" + files) + std::string(1, '\0') + "{}",
       "payload is not JSON: a zero byte at offset 35"},
      {payload(R"("note": "a)" + std::string(1, '\0') + R"(", "release_version": 1, )" + files),
       "payload is not JSON: a zero byte at offset 11"},
  };
  for (const auto& [text, message] : cases) {
    // Takes the payload text directly, without envelope or signature, so these form checks are
    // tested apart from the signing.
    auto decoded = decode_release_payload(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

TEST(ReleaseRecord, FreshnessAgainstMinimumVersionAndClock) {
  ReleasePayload payload = sample_payload();  // version 7, expires at 1900000000
  // The minimum is inclusive, so version 7 meets a minimum of 7, and one second before the expiry
  // is still in time.
  EXPECT_TRUE(check_release_freshness(payload, 7, 1899999999));
  // The clock is set to 0, long before the expiry, so the version is the only thing that can be
  // refused.
  EXPECT_EQ(check_release_freshness(payload, 8, 0).error(),
            "release version 7 is below the minimum 8");
  // The expiry second itself already counts as expired: a release is fresh while the clock is
  // below 1900000000. The minimum of 0 rules out the version check as the cause.
  EXPECT_EQ(check_release_freshness(payload, 0, 1900000000).error(),
            "expired at 2030-03-17T17:46:40Z");
  // Without an expiry the clock has no effect, even at its largest value, while the minimum
  // version is still passed in.
  payload.expires.reset();
  EXPECT_TRUE(check_release_freshness(payload, 1, INT64_MAX));
}

}  // namespace
}  // namespace wendlecrow::manifest
