// The release record reader over arbitrary bytes; the first byte chooses what the rest is: 0 a
// record (the envelope), anything else a payload.
//
// - The strict JSON reader under both agrees with an independent pass over the same text
//   (nlohmann's SAX interface): text holding a zero byte is refused (as not JSON, or as too deep
//   when its brackets say so, which is looked at first); valid JSON nested deeper than the
//   reader's limit is refused as too deep; else JSON that repeats a member name within one object
//   is refused naming the first repeated name; else the reader says neither, nor that the text is
//   not JSON. Text that is not JSON is refused as such, as too deep or for a member repeated
//   before the fault.
// - A record that decodes, wrapped again in an envelope as the writer lays it out, decodes to the
//   same payload bytes, key id and signature.
// - A payload that decodes keeps every rule of the format (version and sizes in range, paths
//   inside the tree and strictly ascending, digests of 64 lower-case hex digits, an expiry whose
//   text is the one the writer gives that instant), and the writer's encoding of it decodes to
//   it again. Any payload, signed by the writer with the test key, opens with that key exactly as
//   it decodes (the same payload or the same message), and with another key not at all.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "wendlecrow/common/base64.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/release_record.hpp"
#include "wendlecrow/testing/locations.hpp"

namespace {

using namespace wendlecrow;
using Json = nlohmann::json;

// The reader's nesting limit ({"files": [{...}]} is 3 deep; the reader allows 6).
constexpr std::size_t kMaxDepth = 6;

// What the independent pass finds in a text: whether it is JSON, how deep it nests and the first
// member name repeated within one object.
struct JsonFacts {
  bool valid = false;
  std::size_t depth = 0;
  std::optional<std::string> repeated;
};

class FactFinder final : public nlohmann::json_sax<Json> {
 public:
  JsonFacts facts;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open();
    objects_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!objects_.back().insert(name).second && !facts.repeated) facts.repeated = name;
    return true;
  }
  bool end_object() override {
    objects_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    open();
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  void open() { facts.depth = std::max(facts.depth, ++depth_); }

  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> objects_;
};

JsonFacts facts_of(std::string_view text) {
  FactFinder finder;
  finder.facts.valid = Json::sax_parse(text.begin(), text.end(), &finder);
  return finder.facts;
}

// nlohmann's parser (the SAX pass's too) stops at a zero byte as at the end of the text; the
// reader refuses such text before parsing it, naming where the byte is, unless its brackets
// (counted over the whole text) already made it too deep.
bool check_zero_byte(std::string_view text, std::string_view what,
                     const std::optional<std::string>& message) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return false;
  fuzz::check(
      message == fmt::format("{} is not JSON: a zero byte at offset {}", what, at) ||
          message == fmt::format("{} is JSON nested deeper than {} levels", what, kMaxDepth),
      "text holding a zero byte is refused");
  return true;
}

// `message`, the reader's refusal of `text` (nullopt: it accepted it), against the facts of the
// text; `what` is the name the reader gives the document ("record", "payload").
void check_strictness(std::string_view text, std::string_view what,
                      const std::optional<std::string>& message) {
  if (check_zero_byte(text, what, message)) return;
  const JsonFacts facts = facts_of(text);
  const std::string too_deep =
      fmt::format("{} is JSON nested deeper than {} levels", what, kMaxDepth);
  const std::string not_json = fmt::format("{} is not JSON: ", what);
  const std::string repeats = fmt::format("{} repeats the member ", what);
  const auto says = [&](const std::string& start) {
    return message && message->starts_with(start);
  };
  const bool names_repeat =
      facts.repeated && message == repeats + common::quoted_debug(*facts.repeated);
  if (!facts.valid) {
    // A member repeated before the syntax error is met may be what the reader stops at.
    fuzz::check(says(not_json) || says(too_deep) || names_repeat,
                "text that is not JSON is refused");
  } else if (facts.depth > kMaxDepth) {
    fuzz::check(says(too_deep), "JSON nested too deeply is refused");
  } else if (facts.repeated) {
    fuzz::check(names_repeat, "a repeated member is refused by its name");
  } else {
    fuzz::check(!says(not_json) && !says(too_deep) && !says(repeats),
                "valid JSON within the limits is read");
  }
}

template <class T>
std::optional<std::string> refusal(const expected<T, std::string>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// A key of testing/conformance/keys (test keys, whose private halves are public).
manifest::Ed25519PrivateKey test_key(const char* file) {
  const auto path =
      std::filesystem::path(testing::source_dir()) / "testing/conformance/keys" / file;
  auto key = manifest::Ed25519PrivateKey::parse_pem(testing::read_file(path));
  if (!key) fuzz::fail("a test key cannot be read");
  return std::move(*key);
}

bool is_lower_hex_digest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void check_rules(const manifest::ReleasePayload& payload, std::string_view text) {
  fuzz::check(payload.version >= 1 && payload.version <= manifest::MAX_RELEASE_NUMBER,
              "the version is in range");
  for (std::size_t i = 0; i < payload.files.size(); ++i) {
    const manifest::ReleaseFile& file = payload.files[i];
    fuzz::check(i == 0 || payload.files[i - 1].path < file.path, "paths strictly ascend");
    fuzz::check(manifest::is_inside_path(file.path), "paths stay inside the tree");
    fuzz::check(file.size <= manifest::MAX_RELEASE_NUMBER, "sizes are in range");
    fuzz::check(is_lower_hex_digest(file.sha256), "digests are 64 lower-case hex digits");
  }
  if (payload.expires) {
    const Json document = Json::parse(text.begin(), text.end());
    fuzz::check(document.at("expires") == common::format_iso_8601(*payload.expires),
                "an expiry has one text");
  }
}

void check_payload(std::string_view text) {
  static const manifest::Ed25519PrivateKey key = test_key("test.pem");
  static const manifest::Ed25519PrivateKey other = test_key("other.pem");
  const auto decoded = manifest::decode_release_payload(text);
  check_strictness(text, "payload", refusal(decoded));

  const std::string record = manifest::encode_release_record(text, key);
  const auto record_bytes = testing::bytes_of(record);
  const auto opened = manifest::open_release_record(record_bytes, key.public_key());
  fuzz::check(opened.has_value() == decoded.has_value() &&
                  (opened ? *opened == *decoded : opened.error() == decoded.error()),
              "a signed payload opens as it decodes");
  fuzz::check(!manifest::open_release_record(record_bytes, other.public_key()),
              "another key opens nothing");
  if (!decoded) return;

  check_rules(*decoded, text);
  const auto again = manifest::decode_release_payload(manifest::encode_release_payload(*decoded));
  fuzz::check(again && *again == *decoded, "the writer's encoding decodes to the same payload");
}

void check_record(std::span<const std::uint8_t> bytes) {
  const auto envelope = manifest::decode_release_envelope(bytes);
  check_strictness(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   "record", refusal(envelope));
  if (!envelope) return;
  fuzz::check(is_lower_hex_digest(envelope->key_id), "a key id is 64 lower-case hex digits");
  nlohmann::ordered_json signature = nlohmann::ordered_json::object();
  signature["keyid"] = envelope->key_id;
  signature["sig"] = common::base64_encode(envelope->signature);
  nlohmann::ordered_json rewrapped = nlohmann::ordered_json::object();
  rewrapped["payloadType"] = manifest::RELEASE_PAYLOAD_TYPE;
  rewrapped["payload"] = common::base64_encode(envelope->payload);
  rewrapped["signatures"] = nlohmann::ordered_json::array({signature});
  const std::string text = rewrapped.dump(2);
  const auto again = manifest::decode_release_envelope(testing::bytes_of(text));
  fuzz::check(again && again->payload == envelope->payload && again->key_id == envelope->key_id &&
                  again->signature == envelope->signature,
              "a record wrapped again decodes to the same parts");
  check_payload(envelope->payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = fuzz::input_bytes(data + 1, size - 1);
  if (data[0] == 0) {
    check_record(rest);
  } else {
    check_payload(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
