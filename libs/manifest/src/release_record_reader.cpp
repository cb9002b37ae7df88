// Reads release records (layout in release_record.hpp) as hostile input: the size is checked
// before anything is parsed, the nesting depth before the JSON parser builds anything, repeated
// member names are refused (two readers must never see two different values), and the payload is
// decoded only after its signature verified when a key is given. The JavaScript reader
// (clients/web/src/strict_json.js, release_record.js) refuses exactly what this one refuses.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "json.hpp"
#include "wendlecrow/common/base64.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/manifest/release_record.hpp"

namespace wendlecrow::manifest {
namespace {

using json::digest_member;
using json::member;
using json::Parsed;
using json::path_member;
using json::text_member;

// The deepest a record or its payload nests is 3 ({"files": [{...}]}); a little room is left.
constexpr std::size_t kMaxDepth = 6;

// Counts brackets outside strings in one pass without recursion, and does not care whether the
// text is valid JSON. The flags keep quoted brackets and escaped quotes from counting: {"a":
// [{"b": "]"}]} gives 3.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Carries a repeated name out of the parser's callback to parse_json. It does not derive from the
// library's exception type, so the two catch clauses stay distinct.
struct RepeatedMember {
  std::string name;
};

// Parses `text`; `what` names the document in messages ("record", "payload").
Result<Parsed> parse_json(std::string_view text, std::string_view what) {
  if (nesting_depth(text) > kMaxDepth) {
    return Error(fmt::format("{} is JSON nested deeper than {} levels", what, kMaxDepth));
  }
  // No JSON text holds a zero byte, yet the parser takes one outside a string for the end of the
  // input and ignores whatever follows: refused here, so that no reader sees a document end early.
  if (const std::size_t zero = text.find('\0'); zero != std::string_view::npos) {
    return Error(fmt::format("{} is not JSON: a zero byte at offset {}", what, zero));
  }
  // One set of names per object still open, innermost last. "path" may therefore occur in each
  // entry of a list, but not twice in the same entry.
  std::vector<std::set<std::string>> open_objects;
  const Parsed::parser_callback_t refuse_repeats = [&](int, Parsed::parse_event_t event,
                                                       Parsed& value) {
    if (event == Parsed::parse_event_t::object_start) open_objects.emplace_back();
    if (event == Parsed::parse_event_t::object_end) open_objects.pop_back();
    if (event == Parsed::parse_event_t::key &&
        !open_objects.back().insert(value.get<std::string>()).second) {
      throw RepeatedMember{value.get<std::string>()};
    }
    // Returning false would drop the element from the result without an error.
    return true;
  };
  try {
    return Parsed::parse(text.begin(), text.end(), refuse_repeats);
  } catch (const RepeatedMember& repeated) {
    return Error(
        fmt::format("{} repeats the member {}", what, common::quoted_debug(repeated.name)));
  } catch (const Parsed::exception& error) {
    return Error(fmt::format("{} is not JSON: {}", what, error.what()));
  }
}

// Both bounds are inclusive. The library marks only plain non-negative integers that fit 64 bits
// as unsigned, so -1, 1.0, 1e3 and larger integers all fail the type test, which must precede the
// reads of the value.
Result<std::uint64_t> number_member(const Parsed& object, std::string_view where, const char* name,
                                    std::uint64_t min, std::uint64_t max) {
  ASSIGN_OR_RETURN(const Parsed* value, member(object, where, name));
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() < min ||
      value->get<std::uint64_t>() > max) {
    return Error(fmt::format("{}.{} is not a whole number from {} to {}", where, name, min, max));
  }
  return value->get<std::uint64_t>();
}

Result<std::vector<std::uint8_t>> base64_member(const Parsed& object, std::string_view where,
                                                const char* name) {
  ASSIGN_OR_RETURN(std::string text, text_member(object, where, name));
  auto bytes = common::base64_decode(text);
  if (!bytes) return Error(fmt::format("{}.{} is not base64 text", where, name));
  return std::move(*bytes);
}

// Stops at the first bad member; `where` carries the list position into the message, as in
// "payload.files[2].size".
Result<ReleaseFile> decode_file(const Parsed& entry, std::string_view where) {
  ReleaseFile file;
  ASSIGN_OR_RETURN(file.path, path_member(entry, where, "path"));
  ASSIGN_OR_RETURN(file.size, number_member(entry, where, "size", 0, MAX_RELEASE_NUMBER));
  ASSIGN_OR_RETURN(file.sha256, digest_member(entry, where, "sha256"));
  return file;
}

Result<std::vector<ReleaseFile>> decode_files(const Parsed& document) {
  ASSIGN_OR_RETURN(const Parsed* files, member(document, "payload", "files"));
  // Needed before the loop: size() also answers for other types, and indexing a non-array by
  // number throws.
  if (!files->is_array()) return Error(std::string("payload.files is not a list"));
  std::vector<ReleaseFile> decoded;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const std::string where = fmt::format("payload.files[{}]", i);
    ASSIGN_OR_RETURN(ReleaseFile file, decode_file((*files)[i], where));
    // Comparing with the previous path is enough to make all paths unique, since the order is
    // strict. The comparison is by bytes, so "B" comes before "a". An empty list is accepted.
    if (!decoded.empty() && file.path <= decoded.back().path) {
      return Error(fmt::format("{}.path {} does not come after {}: paths ascend, each once", where,
                               common::quoted_debug(file.path),
                               common::quoted_debug(decoded.back().path)));
    }
    decoded.push_back(std::move(file));
  }
  return decoded;
}

// An absent member gives an empty optional, meaning no expiry. A member that is present must be a
// time: null or a number is an error, not the same as absent.
Result<std::optional<std::int64_t>> decode_expiry(const Parsed& document) {
  if (!document.contains("expires")) return std::optional<std::int64_t>();
  // Indexing a const object requires the member to exist, which the test above ensures.
  const Parsed& value = document["expires"];
  const auto seconds =
      value.is_string() ? common::parse_iso_8601(value.get<std::string>()) : std::nullopt;
  if (!seconds) {
    return Error(std::string("payload.expires is not a UTC time YYYY-MM-DDTHH:MM:SSZ"));
  }
  return std::optional<std::int64_t>(*seconds);
}

Result<Ed25519Signature> decode_signature(const Parsed& entry) {
  ASSIGN_OR_RETURN(const auto bytes, base64_member(entry, "record.signatures[0]", "sig"));
  Ed25519Signature signature{};
  // The decoded length is whatever the text holds, so it must be checked before the copy into the
  // fixed-size array.
  if (bytes.size() != signature.size()) {
    return Error(std::string("record.signatures[0].sig is not the base64 text of 64 bytes"));
  }
  std::copy(bytes.begin(), bytes.end(), signature.begin());
  return signature;
}

// A view, not a copy: `text` must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

// Only takes the envelope apart: the signature is decoded but not verified, and the payload is not
// parsed. Callers choose what comes next, as read_release_unverified and open_release_record do.
expected<ReleaseEnvelope, std::string> decode_release_envelope(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_RECORD_BYTES) {
    return Error(fmt::format("{} bytes, more than the {} a release record may have", bytes.size(),
                             MAX_RECORD_BYTES));
  }
  ASSIGN_OR_RETURN(
      const Parsed document,
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                 "record"));
  ASSIGN_OR_RETURN(const std::string type, text_member(document, "record", "payloadType"));
  if (type != RELEASE_PAYLOAD_TYPE) {
    return Error(fmt::format("record.payloadType is {}, expected {}", common::quoted_debug(type),
                             common::quoted_debug(std::string_view(RELEASE_PAYLOAD_TYPE))));
  }
  ReleaseEnvelope envelope;
  ASSIGN_OR_RETURN(const auto payload, base64_member(document, "record", "payload"));
  // The payload is kept as the exact decoded bytes, because the signature covers those bytes and
  // not the JSON values in them.
  envelope.payload.assign(payload.begin(), payload.end());
  ASSIGN_OR_RETURN(const Parsed* signatures, member(document, "record", "signatures"));
  // Exactly one signature also makes the index [0] below valid.
  if (!signatures->is_array() || signatures->size() != 1) {
    return Error(std::string("record.signatures is not a list of exactly one signature"));
  }
  ASSIGN_OR_RETURN(envelope.key_id,
                   digest_member((*signatures)[0], "record.signatures[0]", "keyid"));
  ASSIGN_OR_RETURN(envelope.signature, decode_signature((*signatures)[0]));
  return envelope;
}

// The payload is a JSON document of its own inside the record's base64 text, so the depth,
// zero-byte and repeated-name checks run again on it.
expected<ReleasePayload, std::string> decode_release_payload(std::string_view payload) {
  ASSIGN_OR_RETURN(const Parsed document, parse_json(payload, "payload"));
  ReleasePayload decoded;
  ASSIGN_OR_RETURN(decoded.version,
                   number_member(document, "payload", "release_version", 1, MAX_RELEASE_NUMBER));
  ASSIGN_OR_RETURN(decoded.expires, decode_expiry(document));
  ASSIGN_OR_RETURN(decoded.files, decode_files(document));
  return decoded;
}

// Success says only that the record is well formed. The key id and signature must be present and
// of the right form, but they are compared with nothing.
expected<ReleasePayload, std::string> read_release_unverified(std::span<const std::uint8_t> bytes) {
  ASSIGN_OR_RETURN(const ReleaseEnvelope envelope, decode_release_envelope(bytes));
  return decode_release_payload(envelope.payload);
}

// The payload is parsed only after the signature holds. Expiry and minimum version are not looked
// at here; check_release_freshness does that as a separate call.
expected<ReleasePayload, std::string> open_release_record(std::span<const std::uint8_t> bytes,
                                                          const Ed25519PublicKey& key) {
  ASSIGN_OR_RETURN(const ReleaseEnvelope envelope, decode_release_envelope(bytes));
  // The key id only picks a clearer message for a record signed by another key; the signature
  // check below is what proves the signer.
  if (envelope.key_id != key.key_id()) {
    return Error(
        fmt::format("signed by key {}, not by the given key {}", envelope.key_id, key.key_id()));
  }
  // The signature covers an encoding of the payload type together with the payload, not the
  // payload alone. The string needs a name because bytes_of only views it.
  const std::string signed_bytes =
      pre_authentication_encoding(RELEASE_PAYLOAD_TYPE, envelope.payload);
  if (!key.verify(bytes_of(signed_bytes), envelope.signature)) {
    return Error(fmt::format("signature does not verify with key {}", key.key_id()));
  }
  // Parses the very bytes that were just verified, not a second decoding of the record.
  return decode_release_payload(envelope.payload);
}

// `now` must be in the same unit as `expires`. With a minimum of 5, version 5 passes and 4 is
// refused.
expected<void, std::string> check_release_freshness(const ReleasePayload& payload,
                                                    std::uint64_t min_version, std::int64_t now) {
  if (payload.version < min_version) {
    return Error(
        fmt::format("release version {} is below the minimum {}", payload.version, min_version));
  }
  // The expiry moment itself counts as expired: with `expires` 100, 99 passes and 100 fails. A
  // payload without an expiry passes at any time.
  if (payload.expires && *payload.expires <= now) {
    return Error(fmt::format("expired at {}", common::format_iso_8601(*payload.expires)));
  }
  return {};
}

}  // namespace wendlecrow::manifest
