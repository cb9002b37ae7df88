// Reading one page of a ListObjectsV2 answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/net/s3_client.hpp"

namespace wendlecrow::net {

struct ListingPage {
  std::vector<ListedObject> objects;  // in the page's order
  bool truncated = false;             // IsTruncated is "true": another page follows
  std::string next_token;             // NextContinuationToken, "" when absent
};

// The page in `body`. Errors: an element whose text holds a reference to no XML character
// (<Key>: a character reference to no XML character: "&#0;"), a Size that is not a decimal
// byte count of at most 64 bits (the Size of "key" is "12x", not a byte count).
expected<ListingPage, std::string> parse_listing_page(std::string_view body);

}  // namespace wendlecrow::net
