/*
 * Turns a failed attempt of a request into a message and a verdict on whether a retry may help.
 * attempt_failure looks at libcurl's code first; only when an answer arrived do its status and the
 * Code in its body count. Store text passes through bounded before it enters a message, and
 * Backoff spaces the retries.
 */
#include "s3_errors.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "s3_xml.hpp"

namespace wendlecrow::net {
namespace {

// Error messages quote at most this much of the store's Message.
constexpr std::size_t kMessageCap = 300;

// The code counts on its own: a 400 with RequestTimeout is transient although 400 is not in the
// list.
bool transient_status(long status, std::string_view code) {
  return status == 500 || status == 502 || status == 503 || status == 504 || status == 429 ||
         code == "SlowDown" || code == "RequestTimeout" || code == "InternalError";
}

bool transient_curl_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

Failure store_failure(std::string_view what, long status, std::string_view body) {
  std::string text = fmt::format("{}: HTTP {}", what, status);
  auto answer = parse_error_body(body);
  if (!answer) {
    text += fmt::format(" (an error body that cannot be read: {})", bounded(answer.error()));
    return {{text, status, {}}, transient_status(status, {})};
  }
  if (!answer->code.empty()) text += " " + bounded(answer->code);
  if (!answer->message.empty()) text += ": " + bounded(answer->message);
  // Judged before the return moves the code out of `answer`.
  const bool transient = transient_status(status, answer->code);
  return {{text, status, std::move(answer->code)}, transient};
}

}  // namespace

Failure attempt_failure(std::string_view what, const Transfer& transfer, CURLcode code) {
  const long status = transfer.status();
  // A write error with cut_off set is the pool's own stop at the size bound, so an answer did
  // arrive and its status is used below.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.cut_off)) {
    return {{fmt::format("{}: {}", what, transfer.reason(code)), 0, {}}, transient_curl_code(code)};
  }
  if (status >= 200 && status < 300) {  // cut off
    return {
        {fmt::format("{}: the answer is longer than {} bytes; cut off", what, transfer.max_bytes),
         status,
         {}},
        false};
  }
  // An error body may be cut short too; an element that lost its closing tag then reads as "".
  return store_failure(what, status,
                       {reinterpret_cast<const char*>(transfer.body.data()), transfer.body.size()});
}

expected<ErrorBody, std::string> parse_error_body(std::string_view body) {
  ErrorBody answer;
  ASSIGN_OR_RETURN(answer.code, xml::text(body, "Code"));
  ASSIGN_OR_RETURN(answer.message, xml::text(body, "Message"));
  return answer;
}

std::string bounded(std::string text) {
  if (text.size() > kMessageCap) {
    text.resize(kMessageCap);
    text += "...";
  }
  // The cast keeps UTF-8 bytes above 0x7F, which would be negative in a signed char and turn into
  // blanks.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

std::chrono::milliseconds Backoff::delay(unsigned attempt) {
  // With a first_backoff of 100 ms and a higher limit, attempt 3 gives 100 << 3 = 800, so a delay
  // of 400 to 800 ms. The shift stops at 20 to stay within the integer's width.
  const auto full = std::min<std::int64_t>(limits_.max_backoff.count(),
                                           limits_.first_backoff.count() << std::min(attempt, 20u));
  std::uniform_int_distribution<std::int64_t> jitter(full / 2, full);
  return std::chrono::milliseconds(jitter(random_));
}

}  // namespace wendlecrow::net
