// Text helpers shared by every message the tools build.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wendlecrow::common {

// The quoted debug form of a text: enclosed in double quotes; backslash and double quote
// escaped with a backslash; tab, carriage return, line feed and NUL as \t \r \n \0; other
// control characters as \u{hex}; bytes that are not valid UTF-8 as \xHH.
std::string quoted_debug(std::string_view text);
// Paths use their native bytes. (A template, so that texts never convert to a path.)
template <class P>
requires std::same_as<P, std::filesystem::path> std::string quoted_debug(const P& path) {
  return quoted_debug(std::string_view(path.native()));
}

// Whether every byte of `text` belongs to a valid UTF-8 sequence (no surrogates, no overlong
// forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Lower-case hexadecimal digits of `bytes`, high nibble first.
std::string hex_lower(const unsigned char* bytes, std::size_t count);

// `text` with &, <, >, " and ' replaced by the references &amp; &lt; &gt; &quot; &#39;: safe in
// the text of an HTML or XML element and in an attribute value quoted either way. (The numeric
// reference for ' is the one both languages read; HTML before version 5 has no &apos;.)
std::string escape_markup(std::string_view text);

// The pieces of `text` between `separator`s, empty pieces included: "a//b" gives "a", "", "b";
// "" gives one empty piece. The views point into `text`.
std::vector<std::string_view> split_pieces(std::string_view text, char separator);

}  // namespace wendlecrow::common
