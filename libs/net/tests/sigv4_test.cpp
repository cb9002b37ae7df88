// The signer against an independent one: botocore's S3SigV4Auth signs the same table of
// requests at the same fixed time; canonical request, string to sign and signature must agree.
#include "wendlecrow/net/sigv4.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::net {
namespace {

using nlohmann::json;

// One request in the form both signers start from: key and query are decoded, and an empty key
// means the bucket itself.
struct Case {
  std::string name;
  std::string method;
  std::string key;
  QueryList query;
  HeaderList headers;
  std::string body;
  std::string token;
};

// The token is empty here because each case brings its own, which the test copies in before
// signing.
const Credentials kCredentials{"test:tester", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
constexpr const char* kHost = "127.0.0.1:9000";
constexpr const char* kBucket = "bucket-one";

// The inputs aim at the steps where signers tend to differ: sorting and encoding the query, runs
// of blanks in a header value, UTF-8 in a key, a parameter with an empty value, and the session
// token as a further signed header.
std::vector<Case> cases() {
  return {
      {"plain GET", "GET", "manifest.json", {}, {}, "", ""},
      {"listing with a query to sort and encode",
       "GET",
       "",
       {{"prefix", "live/v2/"},
        {"list-type", "2"},
        {"continuation-token", "bGl2ZS9zaGFyZHM+/ab=="},
        {"max-keys", "1000"},
        {"encoding-type", "url"}},
       {},
       "",
       ""},
      {"PUT with headers and a key with blanks, plus, tilde and UTF-8",
       "PUT",
       "live/shards/a b+c~d/r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.bin",
       {},
       {{"Content-Type", "application/octet-stream"},
        {"Cache-Control", "public,  max-age=31536000,   immutable"}},
       "shard bytes\n",
       ""},
      {"POST of a batch delete (subresource with an empty value)",
       "POST",
       "",
       {{"delete", ""}},
       {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, {"Content-Type", "application/xml"}},
       "<Delete><Object><Key>a</Key></Object></Delete>",
       ""},
      {"DELETE with a session token",
       "DELETE",
       "old/0x0000002A.bin",
       {},
       {},
       "",
       "FwoGZXIvYXdzEJr//////////wEaDH+session/token="},
      {"server-side copy",
       "PUT",
       "shards/eor-portal/0x06000001.bin",
       {},
       {{"x-amz-copy-source", "/bucket-one/shards/ab/ab12.bin"},
        {"x-amz-metadata-directive", "REPLACE"}},
       "",
       ""},
  };
}

// The region and timestamp must match what the test passes to sign, the latter through fixed_time;
// changing one side alone makes every signature differ.
json to_json(const Case& c) {
  json params = json::array();
  // Parameters go as an array of pairs, which keeps their order and leaves the sorting to the
  // reference. Headers go as an object, so a case can't repeat a header name.
  for (const auto& [name, value] : c.query) params.push_back({name, value});
  json headers = json::object();
  for (const auto& [name, value] : c.headers) headers[name] = value;
  return {{"method", c.method},
          {"endpoint", std::string("http://") + kHost},
          {"bucket", kBucket},
          {"key", c.key},
          {"params", params},
          {"headers", headers},
          {"body", c.body},
          {"access_key", kCredentials.access_key},
          {"secret_key", kCredentials.secret_key},
          {"token", c.token},
          {"region", "eu-central-1"},
          {"timestamp", "20261213T104706Z"}};
}

// tm_year counts from 1900 and tm_mon from 0, so 11 is December. timegm reads the fields as UTC,
// where mktime would apply the machine's time zone.
std::chrono::system_clock::time_point fixed_time() {
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 13;
  utc.tm_hour = 10;
  utc.tm_min = 47;
  utc.tm_sec = 6;
  return std::chrono::system_clock::from_time_t(::timegm(&utc));
}

TEST(SigV4, MatchesBotocoreOnATableOfRequests) {
  const auto table = cases();
  json input = json::array();
  for (const Case& c : table) input.push_back(to_json(c));
  testing::TempDir dir;
  testing::write_file(dir / "cases.json", input.dump());
  // One run signs the whole table; its answers are matched to the cases by position.
  const auto reference = testing::run_process(
      {"/usr/bin/python3", testing::sigv4_reference_script(), (dir / "cases.json").string()});
  ASSERT_EQ(reference.status, 0) << reference.err << "\n(python3-botocore: scripts/setup.sh)";
  const json expected = json::parse(reference.out);
  // Checked before the loop, which indexes `expected` by the table's positions.
  ASSERT_EQ(expected.size(), table.size());

  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    SCOPED_TRACE(c.name);
    Credentials credentials = kCredentials;
    credentials.session_token = c.token;
    const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(c.body.data()),
                                             c.body.size());
    // Path style and not yet encoded. The bucket itself is "/bucket-one" with no slash after it,
    // since a trailing slash would be a different path to sign.
    const std::string path = std::string("/") + kBucket + (c.key.empty() ? "" : "/" + c.key);
    const SignedRequest ours =
        sign({c.method, kHost, path, c.query, c.headers, manifest::sha256_hex(body)}, credentials,
             "eu-central-1", "s3", fixed_time());
    // Compared in the order they are derived, so the first mismatch shows the step that went
    // wrong: a differing canonical request changes the two values after it as well.
    EXPECT_EQ(ours.canonical_request, expected[i]["canonical_request"]);
    EXPECT_EQ(ours.string_to_sign, expected[i]["string_to_sign"]);
    EXPECT_EQ(ours.signature, expected[i]["signature"]);
    // Relies on sign putting the Authorization header last.
    EXPECT_EQ(ours.headers.back().second, expected[i]["authorization"]);
  }
}

// A slash stays in a path but becomes %2F in a query value. Parameters are sorted by name, and an
// empty value keeps its '=': "delete=".
TEST(SigV4, EncodesPathsAndQueriesWithUpperCaseHex) {
  EXPECT_EQ(encode_path("/b/a b+c~d/\xC3\xA9.bin"), "/b/a%20b%2Bc~d/%C3%A9.bin");
  EXPECT_EQ(canonical_query({{"prefix", "m/"}, {"delete", ""}, {"a", "x=y+z"}}),
            "a=x%3Dy%2Bz&delete=&prefix=m%2F");
}

// The secret may only go into the key derivation, so it must show up in no output checked here.
// The token has to be sent, but in its own header alone.
TEST(SigV4, SecretAndTokenAppearOnlyAsTheTokenHeader) {
  const Credentials credentials{"AKID", "very-secret-key", "session-token-value"};
  const SignedRequest signed_request =
      sign({"GET", kHost, "/b/k", {}, {}, manifest::sha256_hex({})}, credentials, "us-east-1", "s3",
           fixed_time());
  EXPECT_EQ(signed_request.canonical_request.find("very-secret-key"), std::string::npos);
  for (const auto& [name, value] : signed_request.headers) {
    EXPECT_EQ(value.find("very-secret-key"), std::string::npos) << name;
    if (name != "x-amz-security-token") {
      EXPECT_EQ(value.find("session-token-value"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace wendlecrow::net
