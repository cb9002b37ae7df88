/*
 * Turns command-line options, environment variables and the shared credentials file into the
 * settings of an S3 client, and splits a destination URL into bucket and prefix.
 * resolve_s3_settings fixes the region, then the endpoint, then the credentials, and returns the
 * first error it meets. It reads variables only through the Environment passed in, so a caller can
 * supply its own; process_environment makes the one that asks the real process. Errors about
 * credentials name variables, paths and profiles, not key values.
 */
#include "wendlecrow/net/s3_config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "wendlecrow/common/text.hpp"

namespace wendlecrow::net {
namespace {

constexpr const char* kDefaultRegion = "us-east-1";

// Also strips '\r', so a credentials file with CRLF line ends reads like one with LF; getline has
// already taken the '\n'. All-blank text gives an empty string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> first_set(const Environment& environment,
                                     std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (auto value = environment(name)) return value;
  }
  return std::nullopt;
}

expected<std::string, std::string> checked_endpoint(const std::string& given) {
  std::string endpoint = given;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  const auto scheme_end = endpoint.find("://");
  if (scheme_end == std::string::npos ||
      (endpoint.substr(0, scheme_end) != "http" && endpoint.substr(0, scheme_end) != "https") ||
      endpoint.size() == scheme_end + 3 ||
      endpoint.find('/', scheme_end + 3) != std::string::npos) {
    return unexpected(fmt::format("endpoint {} is not an http:// or https:// URL of a host",
                                  common::quoted_debug(given)));
  }
  return endpoint;
}

struct Profile {
  std::optional<std::string> access_key, secret_key, session_token;
};

// The keys of section [profile] of an INI-style credentials file.
expected<Profile, std::string> read_profile(const std::string& path, const std::string& profile) {
  std::ifstream file(path);
  if (!file) {
    return unexpected(fmt::format(
        "no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set and the "
        "credentials file {} cannot be read",
        common::quoted_debug(path)));
  }
  Profile found;
  bool in_profile = false, seen = false;
  for (std::string line; std::getline(file, line);) {
    const std::string text = trim(line);
    if (text.empty() || text.starts_with('#') || text.starts_with(';')) continue;
    if (text.starts_with('[') && text.ends_with(']')) {
      // "[ work ]" matches the profile work. A profile spread over several sections is merged, and
      // the last value of a key wins.
      in_profile = trim(text.substr(1, text.size() - 2)) == profile;
      seen = seen || in_profile;
      continue;
    }
    // Splits at the first '=', so a value that itself contains '=' stays whole.
    const auto eq = text.find('=');
    if (!in_profile || eq == std::string::npos) continue;
    const std::string name = trim(text.substr(0, eq));
    std::string value = trim(text.substr(eq + 1));
    if (name == "aws_access_key_id") found.access_key = std::move(value);
    if (name == "aws_secret_access_key") found.secret_key = std::move(value);
    if (name == "aws_session_token") found.session_token = std::move(value);
  }
  // Tells a missing profile apart from one that exists but lacks keys, which resolve_credentials
  // reports.
  if (!seen) {
    return unexpected(fmt::format("no credentials: the credentials file {} has no profile {}",
                                  common::quoted_debug(path), common::quoted_debug(profile)));
  }
  return found;
}

expected<Credentials, std::string> resolve_credentials(const Environment& environment) {
  const auto access_key = environment("AWS_ACCESS_KEY_ID");
  const auto secret_key = environment("AWS_SECRET_ACCESS_KEY");
  if (access_key && secret_key) {
    return Credentials{*access_key, *secret_key, environment("AWS_SESSION_TOKEN").value_or("")};
  }
  // Half a pair is an error rather than a reason to fall back to the file, so a forgotten variable
  // does not silently select another identity.
  if (access_key || secret_key) {
    return unexpected(std::string(access_key
                                      ? "AWS_ACCESS_KEY_ID is set but not AWS_SECRET_ACCESS_KEY"
                                      : "AWS_SECRET_ACCESS_KEY is set but not AWS_ACCESS_KEY_ID"));
  }
  std::string path;
  if (auto file = environment("AWS_SHARED_CREDENTIALS_FILE")) {
    path = *file;
  } else if (auto home = environment("HOME")) {
    path = *home + "/.aws/credentials";
  } else {
    return unexpected(std::string(
        "no credentials: AWS_ACCESS_KEY_ID, AWS_SHARED_CREDENTIALS_FILE and HOME are not set"));
  }
  const std::string profile = environment("AWS_PROFILE").value_or("default");
  ASSIGN_OR_RETURN(Profile found, read_profile(path, profile));
  if (!found.access_key || !found.secret_key) {
    return unexpected(fmt::format(
        "no credentials: profile {} of {} lacks aws_access_key_id or aws_secret_access_key",
        common::quoted_debug(profile), common::quoted_debug(path)));
  }
  // The token comes from the same profile as the keys; AWS_SESSION_TOKEN is not consulted here,
  // since a token is only valid with the keys it was issued with.
  return Credentials{*found.access_key, *found.secret_key, found.session_token.value_or("")};
}

// The length test comes first, so front() and back() are not called on an empty name. The allowed
// characters need no percent-encoding, whether the bucket ends up in the host name or in the path.
bool valid_bucket_name(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (const char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return bucket.front() != '-' && bucket.front() != '.' && bucket.back() != '-' &&
         bucket.back() != '.';
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
}

expected<S3Location, std::string> parse_s3_url(std::string_view text) {
  constexpr std::string_view kScheme = "s3://";
  if (!text.starts_with(kScheme)) {
    return unexpected(
        fmt::format("{} is not of the form s3://BUCKET[/PREFIX]", common::quoted_debug(text)));
  }
  const std::string_view rest = text.substr(kScheme.size());
  const auto slash = rest.find('/');
  // Without a slash find gives npos, and substr(0, npos) takes the whole rest as the bucket.
  S3Location location{std::string(rest.substr(0, slash)), {}};
  if (!valid_bucket_name(location.bucket)) {
    return unexpected(fmt::format("{}: {} is not a bucket name (3 to 63 of a-z, 0-9, '-' and '.')",
                                  common::quoted_debug(text),
                                  common::quoted_debug(location.bucket)));
  }
  if (slash != std::string_view::npos) {
    std::string prefix(rest.substr(slash + 1));
    while (prefix.ends_with('/')) prefix.pop_back();
    if (prefix.starts_with('/') || prefix.find("//") != std::string::npos) {
      return unexpected(
          fmt::format("{}: the prefix has an empty path segment", common::quoted_debug(text)));
    }
    if (!prefix.empty()) location.prefix = prefix + "/";
  }
  return location;
}

expected<S3Settings, std::string> resolve_s3_settings(const S3Options& options,
                                                      const Environment& environment) {
  S3Settings settings;
  // Settled first because the default endpoint below has the region in its host name.
  settings.region =
      options.region
          ? *options.region
          : first_set(environment, {"AWS_REGION", "AWS_DEFAULT_REGION"}).value_or(kDefaultRegion);
  auto endpoint = options.endpoint
                      ? options.endpoint
                      : first_set(environment, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"});
  if (endpoint) {
    ASSIGN_OR_RETURN(settings.endpoint, checked_endpoint(*endpoint));
    settings.addressing = options.addressing.value_or(Addressing::Path);
  } else {
    settings.endpoint = fmt::format("https://s3.{}.amazonaws.com", settings.region);
    settings.addressing = options.addressing.value_or(Addressing::Virtual);
  }
  ASSIGN_OR_RETURN(settings.credentials, resolve_credentials(environment));
  return settings;
}

}  // namespace wendlecrow::net
