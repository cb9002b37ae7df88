// Writes release records (layout in release_record.hpp): the payload as two-space indented JSON,
// then the envelope around its exact bytes with the one Ed25519 signature.
#include <fmt/format.h>

#include "json.hpp"
#include "wendlecrow/common/base64.hpp"
#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/manifest/release_record.hpp"

namespace wendlecrow::manifest {

std::string pre_authentication_encoding(std::string_view payload_type, std::string_view payload) {
  return fmt::format("DSSEv1 {} {} {} {}", payload_type.size(), payload_type, payload.size(),
                     payload);
}

std::string encode_release_payload(const ReleasePayload& payload) {
  json::Json document = json::Json::object();
  document["release_version"] = payload.version;
  if (payload.expires) document["expires"] = common::format_iso_8601(*payload.expires);
  json::Json files = json::Json::array();
  for (const ReleaseFile& file : payload.files) {
    json::Json entry = json::Json::object();
    entry["path"] = file.path;
    entry["size"] = file.size;
    entry["sha256"] = file.sha256;
    files.push_back(std::move(entry));
  }
  document["files"] = std::move(files);
  // Paths come from the layout module (ASCII); nothing here can fail to encode.
  return *json::dump(document);
}

std::string encode_release_record(std::string_view payload, const Ed25519PrivateKey& key) {
  const std::string signed_bytes = pre_authentication_encoding(RELEASE_PAYLOAD_TYPE, payload);
  const Ed25519Signature signature = key.sign(
      std::span(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()));
  json::Json envelope = json::Json::object();
  envelope["payloadType"] = RELEASE_PAYLOAD_TYPE;
  envelope["payload"] = common::base64_encode(payload);
  json::Json entry = json::Json::object();
  entry["keyid"] = key.public_key().key_id();
  entry["sig"] = common::base64_encode(signature);
  envelope["signatures"] = json::Json::array();
  envelope["signatures"].push_back(std::move(entry));
  return *json::dump(envelope) + "\n";
}

}  // namespace wendlecrow::manifest
