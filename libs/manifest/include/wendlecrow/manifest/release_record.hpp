// The release record: one signed file at a fixed name (layout's RELEASE_RECORD_PATH) naming every
// file a reader needs before any shard (manifest.json, every catalog, boot.wca) by SHA-256 and
// size, with a release version that only increases and an optional expiry. It is a DSSE envelope
// (JSON) around the payload's exact bytes, so the signature covers bytes, not a JSON value, and a
// record and its signature can never be paired wrongly:
//
//   {"payloadType": RELEASE_PAYLOAD_TYPE, "payload": base64(P),
//    "signatures": [{"keyid": SHA-256 hex of the raw public key, "sig": base64(64 bytes)}]}
//
// The signature is Ed25519 over PAE(payloadType, P) =
//   "DSSEv1" SP len(type) SP type SP len(P) SP P      (lengths in ASCII decimal)
// and P is UTF-8 JSON:
//   {"release_version": N, "expires": "YYYY-MM-DDTHH:MM:SSZ" (optional),
//    "files": [{"path": ..., "size": ..., "sha256": ...}, ...]}   paths ascending, each once
//
// The writer (release_record_writer.cpp) and the reader (release_record_reader.cpp) share only
// this header. The reader refuses a record over MAX_RECORD_BYTES before parsing it, JSON nested
// deeper than the format needs, and every member out of its range, each with a message naming it.
// Both documents are strict JSON: no member named twice in an object, no zero byte, every escape
// a character (no unpaired surrogate), every number within a double; a whole number (version,
// size) is written as a JSON integer, never with a sign, a fraction or an exponent (not -0, 7.0
// or 7e0).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/manifest/ed25519.hpp"

namespace wendlecrow::manifest {

inline constexpr const char* RELEASE_PAYLOAD_TYPE = "application/vnd.wendlecrow.release+json";
// A record is a few hundred bytes per named file; this bounds what a reader takes in.
inline constexpr std::uint64_t MAX_RECORD_BYTES = 1u << 20;
// Versions and sizes stay below 2^53 so that every reader holds them exactly.
inline constexpr std::uint64_t MAX_RELEASE_NUMBER = (1ull << 53) - 1;

struct ReleaseFile {
  std::string path;  // relative to the tree's root
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits

  bool operator==(const ReleaseFile&) const = default;
};

struct ReleasePayload {
  std::uint64_t version = 0;            // 1 .. MAX_RELEASE_NUMBER
  std::optional<std::int64_t> expires;  // seconds since 1970
  std::vector<ReleaseFile> files;       // ascending by path (byte order), each path once

  bool operator==(const ReleasePayload&) const = default;
};

// One envelope with its one signature, as stored.
struct ReleaseEnvelope {
  std::string payload;  // the payload's exact bytes
  std::string key_id;
  Ed25519Signature signature{};
};

// The bytes a record's signature covers.
std::string pre_authentication_encoding(std::string_view payload_type, std::string_view payload);

// --- writer ---
// The payload's bytes: two-space indented JSON, members in the order above. `files` must already
// ascend by path.
std::string encode_release_payload(const ReleasePayload& payload);
// Signs `payload` (bytes) with `key` and wraps it: the record's whole text.
std::string encode_release_record(std::string_view payload, const Ed25519PrivateKey& key);

// --- reader ---
// The envelope's parts, without checking the signature. Messages name the member at fault, e.g.
// "record.signatures[0].sig is not the base64 text of 64 bytes".
expected<ReleaseEnvelope, std::string> decode_release_envelope(std::span<const std::uint8_t> bytes);
// The payload's members. Messages start with "payload".
expected<ReleasePayload, std::string> decode_release_payload(std::string_view payload);
// A record's payload read without a key: what the bake and prune need from the record they wrote
// themselves (never a substitute for opening it with a key).
expected<ReleasePayload, std::string> read_release_unverified(std::span<const std::uint8_t> bytes);
// The payload of a record signed by `key`: the envelope decoded, its key id compared with the
// key's ("signed by key X, not by the given key Y"), the signature checked over exactly the
// payload's bytes ("signature does not verify with key Y"), and only then the payload decoded.
expected<ReleasePayload, std::string> open_release_record(std::span<const std::uint8_t> bytes,
                                                          const Ed25519PublicKey& key);

// Whether a verified payload may be used now: "release version N is below the minimum M",
// "expired at YYYY-MM-DDTHH:MM:SSZ" (an expiry at or before `now`).
expected<void, std::string> check_release_freshness(const ReleasePayload& payload,
                                                    std::uint64_t min_version, std::int64_t now);

}  // namespace wendlecrow::manifest
