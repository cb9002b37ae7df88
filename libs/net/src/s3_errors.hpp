// What a failed attempt of an S3 request tells: the error with its message, and whether trying
// again may help; and how long to wait before that retry (exponential backoff with jitter).
#pragma once

#include <chrono>
#include <random>
#include <string>
#include <string_view>

#include "transfer_pool.hpp"
#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/net/s3_client.hpp"

namespace wendlecrow::net {

struct Failure {
  S3Error error;
  bool transient = false;
};

// The failure of `transfer`, an attempt of `what` ("PUT s3://bucket/key") that ended with
// `code` or with a status other than 2xx:
//   "{what}: {libcurl's reason}"                                   no answer (transient: a
//                                                                  connection or timeout fault)
//   "{what}: the answer is longer than {max_bytes} bytes; cut off"  a 2xx body too long
//   "{what}: HTTP {status}[ {Code}][: {Message}]"                  the store's error (transient:
//                                                                  500, 502-504, 429, SlowDown,
//                                                                  RequestTimeout, InternalError)
//   "{what}: HTTP {status} (an error body that cannot be read: {why})"
Failure attempt_failure(std::string_view what, const Transfer& transfer, CURLcode code);

// The Code and Message of an error body ("" where absent); an error when either cannot be read.
struct ErrorBody {
  std::string code;
  std::string message;
};
expected<ErrorBody, std::string> parse_error_body(std::string_view body);

// Text from the store for a message: at most 300 bytes ("..." after), control characters as
// blanks.
std::string bounded(std::string text);

class Backoff {
 public:
  explicit Backoff(const S3Limits& limits) : limits_(limits) {}
  // Before retry `attempt + 1`: first_backoff doubled per attempt, at most max_backoff, a random
  // time between half of that and all of it.
  std::chrono::milliseconds delay(unsigned attempt);

 private:
  S3Limits limits_;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace wendlecrow::net
