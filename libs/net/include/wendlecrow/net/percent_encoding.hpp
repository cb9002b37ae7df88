// Percent-encoding of URL paths and query components, the one rule every URL the package sends
// and signs is built with: every byte but A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
#pragma once

#include <string>
#include <string_view>

namespace wendlecrow::net {

// `text` with every byte outside the unreserved set percent-encoded ('/' too).
std::string percent_encode(std::string_view text);
// The path with every byte but the unreserved set and '/' percent-encoded.
std::string encode_path(std::string_view path);

}  // namespace wendlecrow::net
