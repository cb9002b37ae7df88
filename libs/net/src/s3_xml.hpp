// The little XML the S3 API answers with (listings, errors, results of batch deletes): elements
// found by name, their text unescaped. No namespaces, attributes or nesting of an element in one
// of the same name are needed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wendlecrow/common/expected.hpp"

namespace wendlecrow::net::xml {

// The raw contents of every <tag>...</tag> in `xml`, in order.
std::vector<std::string_view> elements(std::string_view xml, std::string_view tag);
// The unescaped text of the first <tag>...</tag>, or "" when there is none. The error, from
// unescape, is prefixed with "<tag>: ".
expected<std::string, std::string> text(std::string_view xml, std::string_view tag);
// The five predefined entities and character references (&#N; &#xN;) replaced; any other '&'
// is kept as it is. A character reference to no XML character (no digits, a digit of another
// base, U+0000 and the other control characters XML excludes, a surrogate, U+FFFE, U+FFFF,
// beyond U+10FFFF) is an error: 'a character reference to no XML character: "&#0;"'.
expected<std::string, std::string> unescape(std::string_view text);

}  // namespace wendlecrow::net::xml
