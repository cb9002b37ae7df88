// The requests of the operations a publish uses, and the reading of their answers.
#include <fmt/format.h>

#include "s3_errors.hpp"
#include "s3_xml.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/net/checksum.hpp"
#include "wendlecrow/net/s3_client.hpp"

namespace wendlecrow::net {

S3Request put_object(std::string key, BodyLoader body, HeaderList headers) {
  return {"PUT", std::move(key), {}, std::move(headers), std::move(body)};
}

S3Request copy_object(const std::string& bucket, const std::string& source_key, std::string key,
                      HeaderList headers) {
  // The source is named by an encoded path whose slashes stay: key "a b/c" in bucket "x" becomes
  // "/x/a%20b/c".
  headers.emplace_back("x-amz-copy-source", encode_path("/" + bucket + "/" + source_key));
  // REPLACE makes S3 take the metadata from this request's headers; by default a copy keeps the
  // source's.
  headers.emplace_back("x-amz-metadata-directive", "REPLACE");
  return {"PUT", std::move(key), {}, std::move(headers), {}};
}

// Quiet mode makes the store report only the keys it could not delete, which is what
// delete_failures reads.
S3Request delete_objects(const std::vector<std::string>& keys) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
  for (const std::string& key : keys)
    text += "<Object><Key>" + common::escape_markup(key) + "</Key></Object>";
  text += "</Delete>";
  Bytes body(text.begin(), text.end());
  // The digest is taken here, before the body is moved into the loader below.
  HeaderList headers = {{"Content-MD5", md5_base64(body)}, {"Content-Type", "application/xml"}};
  // The empty key addresses the bucket itself. The loader returns a copy of its bytes, so calling
  // it again for another attempt yields the same body.
  return {"POST",
          "",
          {{"delete", ""}},
          std::move(headers),
          [body = std::move(body)]() -> expected<Bytes, std::string> { return body; }};
}

namespace {

expected<std::string, std::string> delete_failure(std::string_view error) {
  ASSIGN_OR_RETURN(const std::string key, xml::text(error, "Key"));
  ASSIGN_OR_RETURN(const ErrorBody answer, parse_error_body(error));
  return fmt::format("{}: {} {}", key, answer.code, bounded(answer.message));
}

}  // namespace

// One line per key the store refused; empty when the answer holds no Error element.
std::vector<std::string> delete_failures(const S3Response& response) {
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()),
                              response.body.size());
  std::vector<std::string> failures;
  for (const std::string_view error : xml::elements(body, "Error")) {
    auto failure = delete_failure(error);
    // An unreadable entry replaces the failures gathered so far with this single line, so the
    // result is never a partial list that looks complete.
    if (!failure) return {"the answer cannot be read: " + bounded(failure.error())};
    failures.push_back(std::move(*failure));
  }
  return failures;
}

}  // namespace wendlecrow::net
