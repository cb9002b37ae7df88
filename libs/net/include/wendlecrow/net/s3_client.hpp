// A client of the S3 API for one bucket: signed requests (SigV4) over libcurl's multi interface,
// up to `jobs` under way at once over kept-alive connections, transient failures retried with
// exponential backoff and jitter, every response body bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/net/s3_config.hpp"
#include "wendlecrow/net/sigv4.hpp"

namespace wendlecrow::net {

using Bytes = std::vector<std::uint8_t>;

// Loads a request's body when its transfer starts (and again for a retry), so that only the
// bodies under way are in memory. An error ends the request without sending it.
using BodyLoader = std::function<expected<Bytes, std::string>()>;

struct S3Request {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string key;     // the object's key; "" for the bucket itself
  QueryList query;
  HeaderList headers;                           // sent and signed
  BodyLoader body;                              // none: an empty body
  std::uint64_t max_response_bytes = 1u << 20;  // longer bodies are cut off and an error
};

struct S3Response {
  long status = 0;
  Bytes body;
};

struct S3Error {
  std::string message;  // "PUT s3://bucket/key: HTTP 403 AccessDenied: Access Denied"
  long status = 0;      // 0 when no HTTP status was received
  std::string code;     // the store's error Code, when it sent one
  bool missing() const { return status == 404; }
};

using S3Result = expected<S3Response, S3Error>;
// Returns false to stop: no request is started or retried after that, those under way finish.
using S3Done = std::function<bool(std::size_t index, S3Result result)>;

struct S3Limits {
  unsigned jobs = 16;                            // transfers under way at once
  unsigned attempts = 5;                         // tries of one request, retries included
  std::chrono::milliseconds first_backoff{200};  // before the first retry; doubles each time
  std::chrono::milliseconds max_backoff{10'000};
  long stall_seconds = 30;  // connecting, or no byte moving, for this long fails the attempt
};

// Error bodies are read up to this many bytes; the rest is dropped.
inline constexpr std::size_t S3_ERROR_BODY_CAP = 64 * 1024;

struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;           // without quotes
  std::string last_modified;  // ISO 8601 as listed ("2026-12-13T10:47:06.000Z")
};

class S3Client {
 public:
  S3Client(S3Settings settings, std::string bucket, S3Limits limits);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Runs the requests in order, up to `jobs` at once; `done` runs once per request started, on
  // the calling thread, in any order. A status other than 2xx is an error (after retries where
  // it is transient).
  void run_all(std::span<const S3Request> requests, const S3Done& done);
  S3Result run(const S3Request& request);

  // Every object whose key starts with `prefix` (ListObjectsV2, pages of up to `page_size`
  // keys), in key order. A page that cannot be read is an error ("GET s3://bucket/prefix: the
  // Size of "key" is "12x", not a byte count"), as is a truncated page without a token.
  expected<std::vector<ListedObject>, S3Error> list(const std::string& prefix,
                                                    unsigned page_size = 1000);

  // "s3://bucket/key", for messages.
  std::string display_name(std::string_view key) const;
  // The object's URL at the endpoint.
  std::string object_url(std::string_view key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The request bodies and headers of the operations a publish uses.
S3Request put_object(std::string key, BodyLoader body, HeaderList headers);
// A server-side copy of `source_key` (same bucket) to `key`, with `headers` replacing the
// source's metadata.
S3Request copy_object(const std::string& bucket, const std::string& source_key, std::string key,
                      HeaderList headers);
// DeleteObjects of up to 1000 keys (quiet mode), with the Content-MD5 some stores require.
S3Request delete_objects(const std::vector<std::string>& keys);
// The keys a DeleteObjects response reports as not deleted, with the store's reason
// ("key: Code Message"); an answer that cannot be read is one failure, "the answer cannot be
// read: ...".
std::vector<std::string> delete_failures(const S3Response& response);

}  // namespace wendlecrow::net
