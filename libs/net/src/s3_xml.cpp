/*
 * Finds elements by plain text search and decodes their contents, without building a tree.
 * elements cuts out raw views, text takes the first of them and passes it to unescape, which
 * resolves references through referenced_char and predefined and writes characters with
 * append_utf8. Unescaping comes after the cutting, so an escaped "&lt;" in a key can't be taken
 * for a tag.
 */
#include "s3_xml.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "wendlecrow/common/text.hpp"

namespace wendlecrow::net::xml {
namespace {

// Expects a code that xml_char accepted, so surrogates and values beyond U+10FFFF don't reach it.
// U+20AC takes the three-byte branch: E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The characters a document may hold (XML 1.0, production Char).
bool xml_char(std::uint32_t code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// The character of a reference's body ("#65", "#x41"): digits only, of an XML character.
std::optional<std::uint32_t> referenced_char(std::string_view reference) {
  const bool hex = reference.starts_with("#x");
  // Callers pass a body that starts with '#', so there is at least one character to skip. Only a
  // lower-case "#x" selects base 16; "#X41" is read as decimal and fails at the 'X'.
  const std::string_view digits = reference.substr(hex ? 2 : 1);
  std::uint32_t code = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
  // from_chars takes digits of the base only (no sign, blank or prefix); none is an error.
  if (error != std::errc() || end != digits.data() + digits.size() || !xml_char(code)) {
    // A number too large for 32 bits ends here as well, since from_chars reports it as out of
    // range.
    return std::nullopt;
  }
  return code;
}

// The character of a predefined entity ("amp"), NUL for any other name.
char predefined(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  return '\0';
}

// A bad reference ("&#...;") for a message: quoted, at most 16 bytes of it.
std::string shown_reference(std::string_view reference) {
  constexpr std::size_t kCap = 16;
  if (reference.size() <= kCap) return common::quoted_debug(reference);
  return common::quoted_debug(reference.substr(0, kCap)) + "...";
}

}  // namespace

// The views point into `xml`, which must outlive them. The opening tag must match exactly, so one
// with attributes is not found.
std::vector<std::string_view> elements(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::vector<std::string_view> found;
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at)) {
    const std::size_t start = at + open.size();
    const std::size_t end = xml.find(close, start);
    // An element without its closing tag is dropped: "<Key>a</Key><Key>b" gives just "a".
    if (end == std::string_view::npos) break;
    found.push_back(xml.substr(start, end - start));
    at = end + close.size();
  }
  return found;
}

expected<std::string, std::string> text(std::string_view xml, std::string_view tag) {
  const auto found = elements(xml, tag);
  if (found.empty()) return std::string();
  auto unescaped = unescape(found.front());
  if (!unescaped) return unexpected(fmt::format("<{}>: {}", tag, unescaped.error()));
  return unescaped;
}

expected<std::string, std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // npos stands for both "not an ampersand" and "no semicolon follows"; either way the byte is
    // copied as it is.
    const auto semicolon = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (semicolon == std::string_view::npos) {
      out += text[i];
      continue;
    }
    const std::string_view entity = text.substr(i + 1, semicolon - i - 1);
    if (entity.starts_with("#")) {
      const auto code = referenced_char(entity);
      if (!code) {
        return unexpected(fmt::format("a character reference to no XML character: {}",
                                      shown_reference(text.substr(i, entity.size() + 2))));
      }
      append_utf8(out, *code);
    } else if (const char named = predefined(entity); named != '\0') {
      out += named;
    } else {
      // Only the '&' is copied, and scanning goes on right after it. In "a & b &lt;" the first '&'
      // pairs with the last semicolon and names nothing, yet the later "&lt;" is still decoded.
      out += text[i];
      continue;
    }
    // The loop's increment then steps past the semicolon. Output is not scanned again, so
    // "&amp;lt;" becomes "&lt;" and not "<".
    i = semicolon;
  }
  return out;
}

}  // namespace wendlecrow::net::xml
