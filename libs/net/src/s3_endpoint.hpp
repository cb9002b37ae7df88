// Where the requests for one bucket go, and the one place their paths and URLs are built: what
// is signed (the decoded path) and what is sent (its URL) come from the same function.
#pragma once

#include <string>
#include <string_view>

#include "wendlecrow/net/s3_config.hpp"
#include "wendlecrow/net/sigv4.hpp"

namespace wendlecrow::net {

struct Endpoint {
  std::string base;         // scheme://authority of requests, bucket included for virtual hosting
  std::string host;         // the Host header
  std::string path_prefix;  // "/bucket" for path style, "" for virtual hosting

  // The endpoint of `bucket`; a default port (:80 for http, :443 for https) is left out.
  static Endpoint of(const S3Settings& settings, const std::string& bucket);

  // The decoded path of `key` ("" for the bucket itself): "/bucket/key" or "/key"; the bucket
  // itself is "/bucket" (path style) or "/".
  std::string path(std::string_view key) const;
  // The URL of `key` with `query`: its path percent-encoded, the query in canonical form.
  std::string url(std::string_view key, const QueryList& query) const;
};

}  // namespace wendlecrow::net
