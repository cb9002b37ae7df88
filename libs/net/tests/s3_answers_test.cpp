// Reading the store's XML answers: character references turn into the characters they name or
// make the answer an error (never invented bytes); a listing's sizes are byte counts or an
// error; an error body or a batch-delete result that cannot be read says so.
#include <gtest/gtest.h>

#include "s3_errors.hpp"
#include "s3_listing.hpp"
#include "s3_xml.hpp"

namespace wendlecrow::net {
namespace {

// Feeds xml::unescape a table of texts and the bytes each must become. The first four rows hold
// complete references and are decoded; in the last two no ampersand starts one, so the text must
// come back unchanged and not as an error.
TEST(S3Xml, ReferencesToCharactersBecomeTheirUtf8) {
  // The number names a code point, in decimal or after a small x in hexadecimal, with leading
  // zeros allowed. For example &#8364; is U+20AC, which UTF-8 writes as the three bytes E2 82 AC,
  // and &#x10FFFF; is the highest code point and takes four.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&b<c>d\"e'f"},
      {"&#65;&#x41;&#x4a;&#9;", "AAJ\t"},
      {"caf&#xE9; &#8364; &#x10FFFF;", "caf\xC3\xA9 \xE2\x82\xAC \xF4\x8F\xBF\xBF"},
      {"&#0065;&#x0041;", "AA"},
      // Not references: kept as they are.
      {"a & b", "a & b"},
      {"&unknown; &amp", "&unknown; &amp"},
  };
  for (const auto& [text, want] : cases) {
    const auto got = xml::unescape(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
  }
}

// The first two lines of the table are well-formed numbers XML does not allow: NUL, control
// characters, surrogates, U+FFFE and U+FFFF, and values above U+10FFFF. The rest have no digits or
// a wrong one: a sign, a blank, a capital X, or an x after a zero.
TEST(S3Xml, AReferenceToNoXmlCharacterIsAnError) {
  const std::string_view cases[] = {
      "&#0;",     "&#x0;",    "&#1;",     "&#x1F;",     "&#xD800;",
      "&#xDFFF;", "&#xFFFE;", "&#xFFFF;", "&#x110000;", "&#4294967296;",

      "&#;",      "&#x;",     "&#12a;",   "&#-1;",      "&#+65;",
      "&# 65;",   "&#X41;",   "&#x-41;",  "&#0x41;",
  };
  for (const std::string_view reference : cases) {
    // The surrounding text shows that the message quotes the reference alone, without its
    // neighbours.
    const std::string text = "key" + std::string(reference) + "tail";
    const auto got = xml::unescape(text);
    ASSERT_FALSE(got.has_value()) << reference << " gives " << *got;
    EXPECT_EQ(got.error(),
              "a character reference to no XML character: \"" + std::string(reference) + "\"");
  }
  // The 22 digits do not fit in 64 bits, so the number must be refused without wrapping. The
  // quotation stops after 16 characters, with "..." behind the closing quote, and xml::text puts
  // the element's name in front.
  EXPECT_EQ(xml::text("<Key>&#1234567890123456789012;</Key>", "Key").error(),
            "<Key>: a character reference to no XML character: \"&#12345678901234\"...");
}

// Two tests share this page, and one of them finds "caf&#xE9;" and the token in it by their text,
// so those must stay. The first ETag has plain quotes and the second has &quot;.
constexpr std::string_view kPage = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>live/</Prefix>
<KeyCount>2</KeyCount><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>
<NextContinuationToken>bGl2ZS9i</NextContinuationToken>
<Contents><Key>live/a&amp;b</Key><LastModified>2026-12-13T10:47:06.000Z</LastModified>
<ETag>"0cc175b9c0f1b6a831c399e269772661"</ETag><Size>18446744073709551615</Size>
<StorageClass>STANDARD</StorageClass></Contents>
<Contents><Key>live/caf&#xE9;</Key><LastModified>2026-12-13T10:47:07.000Z</LastModified>
<ETag>&quot;92eb5ffee6ae2fec3ad71c777531578f&quot;</ETag><Size>0</Size>
<StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>)";

// Keys come out with references resolved, and both ETags without their quotes, however those were
// written.
TEST(S3Listing, APageGivesItsObjectsAndWhatFollows) {
  const auto page = parse_listing_page(kPage);
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, "live/a&b");
  // This is 2^64 - 1, the largest size that fits; the next test refuses the number after it.
  EXPECT_EQ(page->objects[0].size, UINT64_MAX);
  EXPECT_EQ(page->objects[0].etag, "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(page->objects[0].last_modified, "2026-12-13T10:47:06.000Z");
  EXPECT_EQ(page->objects[1].key, "live/caf\xC3\xA9");
  EXPECT_EQ(page->objects[1].size, 0u);
  EXPECT_EQ(page->objects[1].etag, "92eb5ffee6ae2fec3ad71c777531578f");
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_token, "bGl2ZS9i");
}

std::string page_with_size(std::string_view size) {
  return "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>live/x</Key><Size>" +
         std::string(size) + "</Size></Contents></ListBucketResult>";
}

// The whole text must be decimal digits that fit in 64 bits. Blanks are not trimmed, and
// 18446744073709551616 is 2^64, the first value too large.
TEST(S3Listing, ASizeThatIsNoByteCountIsAnError) {
  for (const std::string_view size : {"", "12x", "-1", "+1", " 1", "1 ", "0x10", "1.5",
                                      "18446744073709551616", "99999999999999999999999"}) {
    const auto page = parse_listing_page(page_with_size(size));
    ASSERT_FALSE(page.has_value()) << '"' << size << '"';
    EXPECT_EQ(page.error(),
              "the Size of \"live/x\" is \"" + std::string(size) + "\", not a byte count");
  }
  // An absent Size is reported like an empty one, so it cannot pass for an object of 0 bytes.
  const auto missing = parse_listing_page(
      "<ListBucketResult><Contents><Key>live/x</Key></Contents></ListBucketResult>");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the Size of \"live/x\" is \"\", not a byte count");
}

TEST(S3Listing, ABadReferenceAnywhereMakesThePageAnError) {
  std::string page(kPage);
  // The 9 is the length of "caf&#xE9;", so exactly the old text is replaced.
  page.replace(page.find("caf&#xE9;"), 9, "caf&#xD800;");
  EXPECT_EQ(parse_listing_page(page).error(),
            "<Key>: a character reference to no XML character: \"&#xD800;\"");
  // Starts from a fresh page, since the bad key left in the old one would still be an error.
  page = std::string(kPage);
  page.replace(page.find("bGl2ZS9i"), 8, "&#0;");
  EXPECT_EQ(parse_listing_page(page).error(),
            "<NextContinuationToken>: a character reference to no XML character: \"&#0;\"");
}

TEST(S3Answers, ErrorBodiesAndDeleteResultsThatCannotBeReadSaySo) {
  const auto good = parse_error_body(
      "<Error><Code>SlowDown</Code><Message>Please &lt;slow&gt; down</Message></Error>");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->code, "SlowDown");
  EXPECT_EQ(good->message, "Please <slow> down");
  EXPECT_EQ(parse_error_body("<Error><Code>Slow&#0;Down</Code></Error>").error(),
            "<Code>: a character reference to no XML character: \"&#0;\"");

  // Status 200 makes the body alone decide the outcome: a batch delete can succeed as a request
  // and still list keys it did not delete.
  const auto result = [](std::string_view xml) {
    return delete_failures(S3Response{200, Bytes(xml.begin(), xml.end())});
  };
  // Each failure is one line, "key: code message", so the line break inside the message becomes a
  // blank.
  EXPECT_EQ(result("<DeleteResult><Error><Key>a&amp;b</Key><Code>AccessDenied</Code><Message>"
                   "Access\nDenied</Message></Error></DeleteResult>"),
            std::vector<std::string>{"a&b: AccessDenied Access Denied"});
  // An unreadable answer gives one entry that says so, because an empty list, as in the last
  // check, means that nothing failed.
  EXPECT_EQ(result("<DeleteResult><Error><Key>a&#xFFFF;</Key><Code>AccessDenied</Code></Error>"
                   "</DeleteResult>"),
            std::vector<std::string>{"the answer cannot be read: <Key>: a character reference "
                                     "to no XML character: \"&#xFFFF;\""});
  EXPECT_TRUE(result("<DeleteResult></DeleteResult>").empty());
}

}  // namespace
}  // namespace wendlecrow::net
