// The readers of the store's XML answers over an arbitrary body, read as a listing page, an
// error body and a batch-delete result, with their unescaping. Checked besides crashes:
// unescaping never invents a byte the text did not hold (a NUL above all) and undoes escaping;
// what a page or an error body gives reads back the same from the XML it is written as.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "s3_errors.hpp"
#include "s3_listing.hpp"
#include "s3_xml.hpp"
#include "wendlecrow/common/text.hpp"

namespace {

using namespace wendlecrow;
using common::escape_markup;

std::string element(std::string_view tag, std::string_view text) {
  return "<" + std::string(tag) + ">" + escape_markup(text) + "</" + std::string(tag) + ">";
}

// The page as a store would write it; ETags go back in quotes.
std::string page_xml(const net::ListingPage& page) {
  std::string out = "<ListBucketResult>";
  for (const net::ListedObject& object : page.objects) {
    out += "<Contents>" + element("Key", object.key) +
           element("LastModified", object.last_modified) +
           element("ETag", "\"" + object.etag + "\"") +
           element("Size", std::to_string(object.size)) + "</Contents>";
  }
  out += element("IsTruncated", page.truncated ? "true" : "false");
  if (!page.next_token.empty()) out += element("NextContinuationToken", page.next_token);
  return out + "</ListBucketResult>";
}

bool same_objects(const net::ListedObject& a, const net::ListedObject& b) {
  return a.key == b.key && a.size == b.size && a.etag == b.etag &&
         a.last_modified == b.last_modified;
}

void check_unescape(std::string_view text) {
  const auto unescaped = net::xml::unescape(text);
  if (unescaped) {
    fuzz::check(std::count(unescaped->begin(), unescaped->end(), '\0') ==
                    std::count(text.begin(), text.end(), '\0'),
                "a reference never becomes a NUL");
  }
  const auto round_trip = net::xml::unescape(escape_markup(text));
  fuzz::check(round_trip && *round_trip == text, "unescape undoes escape");
}

void check_listing(std::string_view body) {
  const auto page = net::parse_listing_page(body);
  if (!page) return;
  const auto again = net::parse_listing_page(page_xml(*page));
  fuzz::check(again.has_value(), "a page read parses again once written");
  fuzz::check(again->truncated == page->truncated && again->next_token == page->next_token,
              "truncation and token read back");
  fuzz::check(std::equal(page->objects.begin(), page->objects.end(), again->objects.begin(),
                         again->objects.end(), same_objects),
              "objects read back");
}

void check_error_body(std::string_view body) {
  const auto answer = net::parse_error_body(body);
  if (!answer) return;
  const auto again = net::parse_error_body("<Error>" + element("Code", answer->code) +
                                           element("Message", answer->message) + "</Error>");
  fuzz::check(again && again->code == answer->code && again->message == answer->message,
              "an error body read back");
  const std::string shown = net::bounded(answer->message);
  fuzz::check(std::none_of(shown.begin(), shown.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              "a message shown holds no control character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_unescape(body);
  check_listing(body);
  check_error_body(body);
  const auto failures = net::delete_failures(net::S3Response{200, net::Bytes(data, data + size)});
  fuzz::check(failures.size() <= net::xml::elements(body, "Error").size(),
              "at most one failure per Error element");
  return 0;
}
