/*
 * Serves the files below a root directory over loopback HTTP, but misbehaves on the paths listed
 * in traps_. For each connection the server's callback runs answer() and then closes the socket,
 * so answer() can return early without closing it. Endless bodies, huge lengths and redirects are
 * answered without touching a file, while the short and wrong-range cases need the file's bytes
 * and continue into the normal path.
 */
#include "wendlecrow/testing/hostile_host.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "wendlecrow/testing/loopback.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::testing {
namespace {

// An endless body stops here at the latest, should a client never hang up.
constexpr std::uint64_t kMaxEndlessBytes = 4ull << 30;

void send_forever(int fd, const std::atomic<bool>& stopping) {
  const std::vector<char> chunk(64 * 1024, 'x');
  // The flag is checked before each chunk, so that stopping the server, which joins this thread,
  // need not wait for the full 4 GiB.
  for (std::uint64_t sent = 0; sent < kMaxEndlessBytes && !stopping; sent += chunk.size()) {
    if (!send_all(fd, std::string_view(chunk.data(), chunk.size()))) return;
  }
}

// The request line's path, once the headers are in; empty when the client sends nothing usable.
std::string request_path(int fd) {
  std::string request;
  char buffer[4096];
  // Past 64 KiB the loop ends even without a blank line, and the request line is parsed from what
  // has arrived.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    request.append(buffer, static_cast<std::size_t>(got));
  }
  const auto first = request.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "/a". Without any space, `first +
  // 1` wraps to 0 and the check below still returns empty.
  const auto second = request.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return {};
  return request.substr(first + 1, second - first - 1);
}

}  // namespace

HostileHost::HostileHost(std::filesystem::path root, std::map<std::string, Misbehaviour> traps)
    : root_(std::move(root)),
      traps_(std::move(traps)),
      server_("hostile host", 64, 2, [this](int connection) {
        answer(connection);
        ::close(connection);
      }) {}

std::string HostileHost::url() const { return server_.url(); }

void HostileHost::answer(int connection) {
  const std::string path = request_path(connection);
  if (path.empty()) return;
  const auto trap = traps_.find(path);
  if (trap != traps_.end()) {
    switch (trap->second) {
      case Misbehaviour::EndlessBody:
        // Without a Content-Length the body lasts until the connection closes, so the client
        // cannot know its size beforehand.
        if (send_all(connection, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) {
          send_forever(connection, server_.stopping());
        }
        return;
      case Misbehaviour::HugeLength:
        // Announces 1 TiB (2^40 bytes), far above the 4 GiB at which send_forever() stops, so the
        // announced body never completes.
        if (send_all(connection,
                     "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\nConnection: "
                     "close\r\n\r\n")) {
          send_forever(connection, server_.stopping());
        }
        return;
      case Misbehaviour::RedirectToSelf:
        // The target is the path just requested, so a client that follows it repeats the same
        // request until its own redirect limit ends the loop.
        send_all(connection, fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: "
                                         "0\r\nConnection: close\r\n\r\n",
                                         path));
        return;
      case Misbehaviour::ShortBody:
      case Misbehaviour::WrongRange:
        break;
    }
  }
  std::error_code error;
  // The leading slash is dropped because operator/ discards root_ when its right side is an
  // absolute path.
  const auto file = root_ / path.substr(1);
  if (!std::filesystem::is_regular_file(file, error)) {
    send_all(connection,
             "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const auto bytes = read_file(file);
  // Sends byte 0 alone, whatever range was asked for. An empty file has no such byte and goes on
  // to the plain 200 reply below.
  if (trap != traps_.end() && trap->second == Misbehaviour::WrongRange && !bytes.empty()) {
    if (send_all(connection, fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes "
                                         "0-0/{}\r\nContent-Length: 1\r\nConnection: "
                                         "close\r\n\r\n",
                                         bytes.size()))) {
      send_all(connection, std::string_view(reinterpret_cast<const char*>(bytes.data()), 1));
    }
    return;
  }
  // A trapped path that gets this far has its body halved: for 10 bytes, 10 are announced and 5
  // sent before the close. For WrongRange on an empty file, half of zero changes nothing.
  const bool short_body = trap != traps_.end();
  const std::size_t sent = short_body ? bytes.size() / 2 : bytes.size();
  if (send_all(connection, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: "
                                       "close\r\n\r\n",
                                       bytes.size()))) {
    send_all(connection, std::string_view(reinterpret_cast<const char*>(bytes.data()), sent));
  }
}

}  // namespace wendlecrow::testing
