// The little XML the S3 API answers with (listings, errors, results of batch deletes): elements
// found by name, their text unescaped. No namespaces, attributes or nesting of an element in one
// of the same name are needed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendlecrow::net::xml {

// The raw contents of every <tag>...</tag> in `xml`, in order.
std::vector<std::string_view> elements(std::string_view xml, std::string_view tag);
// The unescaped text of the first <tag>...</tag>, or "" when there is none.
std::string text(std::string_view xml, std::string_view tag);
std::string unescape(std::string_view text);
std::string escape(std::string_view text);

}  // namespace wendlecrow::net::xml
