// Where and as whom an S3 client connects, resolved the way AWS tools resolve it: command-line
// options first, then the environment, then the shared credentials file, then AWS defaults.
// Credentials come only from the environment or that file, never from the command line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/net/sigv4.hpp"

namespace wendlecrow::net {

enum class Addressing { Path, Virtual };

// DEST of a publish: s3://BUCKET[/PREFIX].
struct S3Location {
  std::string bucket;
  std::string prefix;  // "" or ending with '/': every key of the tree starts with it
};

struct S3Settings {
  std::string endpoint;  // scheme://host[:port], no trailing '/'
  std::string region;
  Addressing addressing = Addressing::Path;
  Credentials credentials;
};

// What the command line says; unset fields fall back to the environment and the defaults.
struct S3Options {
  std::optional<std::string> endpoint = std::nullopt;
  std::optional<std::string> region = std::nullopt;
  std::optional<Addressing> addressing = std::nullopt;
};

// Reads an environment variable; nullopt when unset or empty.
using Environment = std::function<std::optional<std::string>(std::string_view)>;
Environment process_environment();

// Parses "s3://BUCKET[/PREFIX]"; the error says what is wrong with the text.
expected<S3Location, std::string> parse_s3_url(std::string_view text);

// Endpoint: option, AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, else https://s3.REGION.amazonaws.com.
// Region: option, AWS_REGION, AWS_DEFAULT_REGION, else us-east-1. Addressing: option, else path
// style where an endpoint was given and virtual-hosted style for AWS. Credentials:
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else the profile AWS_PROFILE
// (default "default") of AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials). Errors name
// what is missing or malformed, never a secret.
expected<S3Settings, std::string> resolve_s3_settings(const S3Options& options,
                                                      const Environment& environment);

}  // namespace wendlecrow::net
