// Listing a prefix: ListObjectsV2 page after page, each page read from its XML.
#include "s3_listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "s3_xml.hpp"
#include "wendlecrow/common/text.hpp"

namespace wendlecrow::net {
namespace {

// Bound on the body of a single page, 33554432 bytes; the listing as a whole has no such bound.
constexpr std::size_t kListingCap = 32u << 20;

// Requires from_chars to consume the whole text: "12x" stops early, "-1" and "" hold no unsigned
// number, and a value over 64 bits is out of range. An object without a Size element therefore
// fails here too, because its text is "".
expected<std::uint64_t, std::string> byte_count(const std::string& key, const std::string& text) {
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size()) {
    return unexpected(fmt::format("the Size of {} is {}, not a byte count",
                                  common::quoted_debug(key), common::quoted_debug(text)));
  }
  return size;
}

// Reads the key first, so that a bad Size can be reported with the object it belongs to.
expected<ListedObject, std::string> listed_object(std::string_view contents) {
  ListedObject object;
  ASSIGN_OR_RETURN(object.key, xml::text(contents, "Key"));
  ASSIGN_OR_RETURN(const std::string size, xml::text(contents, "Size"));
  ASSIGN_OR_RETURN(object.size, byte_count(object.key, size));
  ASSIGN_OR_RETURN(object.etag, xml::text(contents, "ETag"));
  // xml::text has already turned escaped quotes into plain ones, so one check covers both
  // spellings. The length test keeps a lone quote from being taken for both ends.
  if (object.etag.size() >= 2 && object.etag.front() == '"' && object.etag.back() == '"') {
    object.etag = object.etag.substr(1, object.etag.size() - 2);
  }
  ASSIGN_OR_RETURN(object.last_modified, xml::text(contents, "LastModified"));
  return object;
}

}  // namespace

// One unreadable object fails the whole page, so a listing cannot silently lack an entry.
expected<ListingPage, std::string> parse_listing_page(std::string_view body) {
  ListingPage page;
  for (const std::string_view contents : xml::elements(body, "Contents")) {
    ASSIGN_OR_RETURN(ListedObject object, listed_object(contents));
    page.objects.push_back(std::move(object));
  }
  ASSIGN_OR_RETURN(page.next_token, xml::text(body, "NextContinuationToken"));
  // Declared apart: g++ 12 takes a string moved out of an expected in its declaration for
  // uninitialised (-Wmaybe-uninitialized) when it is compared next.
  std::string truncated;
  ASSIGN_OR_RETURN(truncated, xml::text(body, "IsTruncated"));
  page.truncated = truncated == "true";
  return page;
}

// Asks for one page after another, carrying each page's token into the next request, and returns
// objects only once the last page is in. An error on a later page discards what was gathered
// before it.
expected<std::vector<ListedObject>, S3Error> S3Client::list(const std::string& prefix,
                                                            unsigned page_size) {
  std::vector<ListedObject> objects;
  std::string token;
  for (;;) {
    S3Request request{
        "GET",
        "",
        {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(page_size)}},
        {},
        {},
        kListingCap};
    if (!token.empty()) request.query.emplace_back("continuation-token", token);
    ASSIGN_OR_RETURN(S3Response answer, run(request));
    auto page =
        parse_listing_page({reinterpret_cast<const char*>(answer.body.data()), answer.body.size()});
    if (!page) {
      return unexpected(
          S3Error{fmt::format("GET {}: {}", display_name(prefix), page.error()), 0, {}});
    }
    std::move(page->objects.begin(), page->objects.end(), std::back_inserter(objects));
    token = std::move(page->next_token);
    // Tested before the token, because the last page need not carry one. A truncated page without
    // a token must stop the loop: the next request would carry no token and start again from the
    // first page.
    if (!page->truncated) break;
    if (token.empty()) {
      return unexpected(S3Error{fmt::format("GET {}: a truncated listing without a continuation "
                                            "token",
                                            display_name(prefix)),
                                0,
                                {}});
    }
  }
  // Orders the result by the bytes of the key, so callers do not depend on the order in which the
  // store listed it.
  std::sort(objects.begin(), objects.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  return objects;
}

}  // namespace wendlecrow::net
