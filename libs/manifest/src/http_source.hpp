// The web-host flavour of TreeSource (libcurl's multi interface).
#pragma once

#include <memory>
#include <string>

#include "wendlecrow/manifest/tree_source.hpp"

namespace wendlecrow::manifest {

// Transfers give up after this many seconds each, and after this many redirects.
inline constexpr long HTTP_TRANSFER_TIMEOUT_SECONDS = 120;
inline constexpr long HTTP_MAX_REDIRECTS = 5;

std::unique_ptr<TreeSource> make_http_source(const std::string& base_url, unsigned jobs);

// `path` with every byte outside the unreserved set and '/' percent-encoded.
std::string url_escape_path(std::string_view path);

}  // namespace wendlecrow::manifest
