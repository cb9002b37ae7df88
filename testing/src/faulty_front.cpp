/*
 * Runs an HTTP proxy on loopback between a client and an upstream server, and injects one chosen
 * kind of failure. Each accepted connection goes to answer(), which reads one request and then
 * sends a made-up error, forwards a damaged copy or relays it unchanged through forward(). Canned
 * errors and rewritten requests carry "Connection: close", so a connection serves one request and
 * the end of the upstream's stream marks the end of its reply. faults_ counts injected failures,
 * and held_ keeps the sockets of unanswered clients until destruction.
 */
#include "wendlecrow/testing/faulty_front.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "wendlecrow/testing/loopback.hpp"

namespace wendlecrow::testing {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of header `name` (lower case) in `head`, or "".
std::string header(const std::string& head, const std::string& name) {
  const std::string lowered = lower(head);
  // The leading CRLF ties the match to the start of a line, so the name is not found inside a
  // value or at the end of a longer header name.
  const auto at = lowered.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  // Skips CRLF, name and colon: for "expect" that is 2 + 6 + 1 = 9 characters. Positions found in
  // the lowered copy also hold in `head`, because lowering keeps the length.
  const auto start = at + name.size() + 3;
  const auto end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

// Reads one request: head and Content-Length body. Answers "100 Continue" when asked to.
// Empty when the client sends nothing usable.
std::string read_request(int fd, bool continue_body) {
  std::string request;
  char buffer[65536];
  auto receive = [&] {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) request.append(buffer, static_cast<std::size_t>(got));
    // True means keep reading: bytes arrived or a signal interrupted the call. End of stream, a
    // receive timeout or another error gives false, and the partial request is dropped.
    return got > 0 || (got < 0 && errno == EINTR);
  };
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!receive()) return {};
  }
  const std::size_t head_end = request.find("\r\n\r\n") + 4;
  const std::string head = request.substr(0, head_end);
  // The silent fault needs only the head; returning here also leaves a client that waits for "100
  // Continue" without one.
  if (!continue_body) return request;
  // A client that sent Expect may hold its body back until this interim reply arrives, so it must
  // go out before the loop that waits for the body.
  if (lower(header(head, "expect")) == "100-continue") {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  const std::string length = header(head, "content-length");
  const std::size_t body = length.empty() ? 0 : std::stoull(length);
  // Body bytes that came along with the head count too: a 200-byte head with Content-Length 50 is
  // complete at 250 bytes.
  while (request.size() < head_end + body) {
    if (!receive()) return {};
  }
  return request;
}

// The request with "Connection: close" and without Expect, for the upstream server.
std::string for_upstream(const std::string& request) {
  const std::size_t head_end = request.find("\r\n\r\n");
  std::string out;
  std::size_t at = 0;
  // `head_end` is the CRLF that ends the last header, so each line found here has a terminator and
  // the loop leaves with `at` two past `head_end`.
  while (at < head_end) {
    const std::size_t end = request.find("\r\n", at);
    const std::string line = request.substr(at, end - at);
    const std::string name = lower(line.substr(0, line.find(':')));
    // Expect has to go because read_request() has already answered it and holds the body; a second
    // interim reply would be relayed to the client.
    if (name != "connection" && name != "expect") out += line + "\r\n";
    at = end + 2;
  }
  return out + "Connection: close\r\n\r\n" + request.substr(head_end + 4);
}

std::string s3_error(int status, const std::string& reason, const std::string& code,
                     const std::string& message) {
  const std::string body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
      "</Error>",
      code, message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/xml\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, reason, body.size(), body);
}

// A 400 whose S3 error Message runs to `length` bytes, sent in pieces until the client hangs up.
void send_huge_error(int fd, std::uint64_t length) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InvalidRequest"
      "</Code><Message>";
  const std::string tail = "</Message></Error>";
  if (!send_all(fd, fmt::format("HTTP/1.1 400 Bad Request\r\nContent-Type: application/xml\r\n"
                                "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                head.size() + length + tail.size(), head))) {
    return;
  }
  const std::string piece(64 * 1024, 'x');
  for (std::uint64_t sent = 0; sent < length; sent += piece.size()) {
    // The last piece is cut to what remains: a length of 100000 goes out as 65536 and then 34464
    // bytes, which keeps the announced Content-Length exact.
    if (!send_all(fd, piece.substr(0, std::min<std::uint64_t>(piece.size(), length - sent))))
      return;
  }
  send_all(fd, tail);
}

}  // namespace

FaultyFront::FaultyFront(std::uint16_t upstream_port, Fault fault, std::uint64_t count,
                         std::string method)
    : upstream_port_(upstream_port),
      fault_(fault),
      count_(count),
      method_(std::move(method)),
      server_("faulty front", 128, 5, [this](int connection) { answer(connection); }) {}

// The server thread must be joined first, since answer() appends to held_ on that thread; only
// then can the list be walked and its sockets closed.
FaultyFront::~FaultyFront() {
  server_.stop();
  for (const int fd : held_) ::close(fd);
}

std::string FaultyFront::endpoint() const { return server_.url(); }

// Takes over the connection: it is closed at the end, except in the silent case, where held_ keeps
// it open so that the client waits instead of seeing a hang-up.
void FaultyFront::answer(int connection) {
  if (fault_ == Fault::Silent) {
    read_request(connection, false);
    ++faults_;
    held_.push_back(connection);
    return;
  }
  const std::string request = read_request(connection, true);
  if (!request.empty()) {
    const std::string method = request.substr(0, request.find(' '));
    // Here count_ is the length of the error message, not a number of failures as in the cases
    // below, so each readable request fails, whatever its method.
    if (fault_ == Fault::HugeErrorBody) {
      ++faults_;
      send_huge_error(connection, count_);
    } else if (fault_ == Fault::SlowDown && method == method_ && faults_ < count_) {
      // Once count_ requests of this method have failed, later ones are forwarded: with a count of
      // 2, the third attempt reaches the upstream.
      ++faults_;
      send_all(connection,
               s3_error(503, "Slow Down", "SlowDown", "Please reduce your request rate."));
    } else if (fault_ == Fault::CorruptBody && method == method_ && faults_ < count_ &&
               request.size() > request.find("\r\n\r\n") + 4) {
      ++faults_;
      std::string damaged = request;
      // Flipping one bit keeps the size, so Content-Length still fits and only a check of the
      // content can notice: 'a' (0x61) becomes 'A' (0x41).
      damaged.back() = static_cast<char>(damaged.back() ^ 0x20);
      forward(connection, damaged);
    } else {
      forward(connection, request);
    }
  }
  ::close(connection);
}

void FaultyFront::forward(int connection, const std::string& request) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(upstream_port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the upstream cannot be reached, nothing is written, and the client sees its connection
  // close without a reply.
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send_all(upstream, for_upstream(request))) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (!send_all(connection, std::string(buffer, static_cast<std::size_t>(got)))) break;
    }
  }
  ::close(upstream);
}

}  // namespace wendlecrow::testing
