// The S3 settings readers over arbitrary text; the first byte picks what the rest is:
//   0, 1  a shared credentials file, read for the profile "default" (0) or "work" (1)
//   2     a DEST (s3://BUCKET[/PREFIX])
//   3     an endpoint option
// Checked besides crashes: credentials read from a file read the same from the file written
// in its plain form; a file read fails only with a "no credentials" message; a DEST accepted has
// a valid bucket and a normal prefix and reads back the same from its own rendering; an endpoint
// accepted is http(s)://host with no trailing '/' and is accepted again as it is.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "wendlecrow/net/s3_config.hpp"

namespace {

using namespace wendlecrow;

using Variables = std::map<std::string, std::string, std::less<>>;

net::Environment environment_of(Variables variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

expected<net::Credentials, std::string> credentials_from(std::string_view file,
                                                         const std::string& profile) {
  const auto& path = fuzz::scratch_file(bytes_of(file));
  auto settings = net::resolve_s3_settings(
      {},
      environment_of({{"AWS_SHARED_CREDENTIALS_FILE", path.string()}, {"AWS_PROFILE", profile}}));
  if (!settings) return unexpected(settings.error());
  return settings->credentials;
}

void check_credentials_file(std::string_view file, const std::string& profile) {
  const auto read = credentials_from(file, profile);
  if (!read) {
    fuzz::check(read.error().starts_with("no credentials: "), "a failed read says so");
    return;
  }
  std::string plain = "[" + profile + "]\naws_access_key_id = " + read->access_key +
                      "\naws_secret_access_key = " + read->secret_key + "\n";
  if (!read->session_token.empty()) plain += "aws_session_token = " + read->session_token + "\n";
  const auto again = credentials_from(plain, profile);
  fuzz::check(again.has_value(), "the plain form reads");
  fuzz::check(again->access_key == read->access_key && again->secret_key == read->secret_key &&
                  again->session_token == read->session_token,
              "the plain form reads the same");
}

void check_destination(std::string_view text) {
  const auto location = net::parse_s3_url(text);
  if (!location) return;
  const std::string& bucket = location->bucket;
  fuzz::check(
      bucket.size() >= 3 && bucket.size() <= 63 &&
          bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos,
      "a bucket name");
  const std::string& prefix = location->prefix;
  fuzz::check(prefix.empty() || (prefix.ends_with('/') && !prefix.starts_with('/') &&
                                 prefix.find("//") == std::string::npos),
              "a prefix of non-empty segments ending with '/'");
  const auto again = net::parse_s3_url("s3://" + bucket + "/" + prefix);
  fuzz::check(again && again->bucket == bucket && again->prefix == prefix, "reads back");
}

void check_endpoint(std::string_view text) {
  const Variables keys = {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "secret"}};
  const auto settings =
      net::resolve_s3_settings({.endpoint = std::string(text)}, environment_of(keys));
  if (!settings) return;
  const std::string& endpoint = settings->endpoint;
  fuzz::check((endpoint.starts_with("http://") || endpoint.starts_with("https://")) &&
                  !endpoint.ends_with('/'),
              "an http(s) URL without a trailing '/'");
  const auto again = net::resolve_s3_settings({.endpoint = endpoint}, environment_of(keys));
  fuzz::check(again && again->endpoint == endpoint, "accepted again as it is");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check_credentials_file(text, "default");
      break;
    case 1:
      check_credentials_file(text, "work");
      break;
    case 2:
      check_destination(text);
      break;
    default:
      check_endpoint(text);
      break;
  }
  return 0;
}
