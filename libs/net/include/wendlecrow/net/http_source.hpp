// The web-host flavour of TreeSource (libcurl's multi interface).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wendlecrow/manifest/tree_source.hpp"

namespace wendlecrow::net {

// Transfers give up after this many seconds each, and after this many redirects.
inline constexpr long HTTP_TRANSFER_TIMEOUT_SECONDS = 120;
inline constexpr long HTTP_MAX_REDIRECTS = 5;
// A host that ignores `Range` and answers 200 with the whole file is used only when the file is
// at most this long (or no longer than the range asked for); its body is then cut to the range.
inline constexpr std::uint64_t HTTP_RANGE_IGNORED_BODY_CAP = 64ull << 20;

std::unique_ptr<manifest::TreeSource> make_http_source(const std::string& base_url, unsigned jobs);

// A directory, or with an http:// or https:// prefix a web host fetched with up to `jobs`
// transfers at once over kept-alive connections.
std::unique_ptr<manifest::TreeSource> open_tree_source(const std::string& source, unsigned jobs);

}  // namespace wendlecrow::net
