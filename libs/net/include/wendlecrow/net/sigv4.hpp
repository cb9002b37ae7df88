// AWS Signature Version 4 for S3 requests (header form), over OpenSSL. What is sent and what is
// signed come from the same functions: the URL's path and query are built with encode_path and
// canonical_query, and every header handed to sign() is both sent and signed.
//
// Why by hand rather than libcurl's CURLOPT_AWS_SIGV4: the libcurl this builds against (7.88)
// signs the query string in the order it is given, without sorting its parameters as the
// protocol requires, so a listing (list-type, prefix, max-keys, continuation-token) would be
// signed wrongly. The guard is libs/net/tests/sigv4_test.cpp, which checks every signature
// against botocore's signer (tests/sigv4_reference.py) on a table of requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendlecrow/net/percent_encoding.hpp"

namespace wendlecrow::net {

// The key pair (and, for temporary credentials, the session token) requests are signed with.
// The secret and the token never appear in any output, log or error.
struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty when none
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryList = std::vector<std::pair<std::string, std::string>>;

struct SignableRequest {
  std::string method;          // GET, PUT, POST, DELETE, HEAD
  std::string host;            // the Host header as sent: "host" or "host:port"
  std::string path;            // decoded, starting with '/': "/bucket/a key"
  QueryList query;             // decoded names and values, in any order
  HeaderList headers;          // sent and signed (names in any case)
  std::string payload_sha256;  // lower-case hex SHA-256 of the body
};

struct SignedRequest {
  HeaderList
      headers;  // to send in addition: x-amz-date, x-amz-content-sha256, token, Authorization
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

// The query string of `query`: names and values percent-encoded (only A-Z a-z 0-9 - . _ ~
// kept), pairs sorted by encoded name, then encoded value; "name=" for an empty value.
std::string canonical_query(const QueryList& query);

// Signs `request` for `region` and `service` at `time`.
SignedRequest sign(const SignableRequest& request, const Credentials& credentials,
                   std::string_view region, std::string_view service,
                   std::chrono::system_clock::time_point time);

}  // namespace wendlecrow::net
