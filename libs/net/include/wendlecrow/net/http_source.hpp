// The web-host flavour of TreeSource (libcurl's multi interface).
#pragma once

#include <memory>
#include <string>

#include "wendlecrow/manifest/tree_source.hpp"

namespace wendlecrow::net {

// Transfers give up after this many seconds each, and after this many redirects.
inline constexpr long HTTP_TRANSFER_TIMEOUT_SECONDS = 120;
inline constexpr long HTTP_MAX_REDIRECTS = 5;

std::unique_ptr<manifest::TreeSource> make_http_source(const std::string& base_url, unsigned jobs);

// A directory, or with an http:// or https:// prefix a web host fetched with up to `jobs`
// transfers at once over kept-alive connections.
std::unique_ptr<manifest::TreeSource> open_tree_source(const std::string& source, unsigned jobs);

}  // namespace wendlecrow::net
