/*
 * Runs a private nginx that serves one directory over loopback and reads back which requests it
 * got. The constructor picks a port, writes nginx.conf into state_, spawns nginx and polls until a
 * connection succeeds, so get() and requests() start from a listening server. The pid file, logs
 * and temporary bodies also live under state_, which is where requests() finds the access log. The
 * destructor stops the process and waits for it to end.
 */
#include "wendlecrow/testing/static_host.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wendlecrow::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
  }
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads the choice back.
// The socket closes on return, which leaves the port free for nginx to bind.
std::uint16_t free_port() {
  Socket socket;
  sockaddr_in address = loopback(0);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A refused connection is normal while nginx starts, so it gives a plain false; only failing to
// make the socket throws.
bool connects(std::uint16_t port) {
  Socket socket;
  sockaddr_in address = loopback(port);
  return ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::string config(const std::filesystem::path& root, const std::filesystem::path& state,
                   std::uint16_t port, const StaticHostOptions& options) {
  // Started by root, nginx would by default switch its workers to an unprivileged account, which
  // may be unable to read the served directory. Without root the user directive has no effect, so
  // it is left out.
  const bool root_user = ::geteuid() == 0;
  // With daemon off the spawned pid stays that of the master, which the destructor signals and
  // waits for. Doubled braces are fmt's escape for literal ones. The log format gives lines such
  // as "GET /a.bin 200", where $uri carries no query string. max_ranges 0 turns byte ranges off.
  return fmt::format(R"({user}
daemon off;
master_process on;
worker_processes 1;
pid {state}/nginx.pid;
error_log {state}/error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format requests '$request_method $uri $status';
  access_log {state}/access.log requests;
  client_body_temp_path {state}/body;
  proxy_temp_path {state}/proxy;
  fastcgi_temp_path {state}/fastcgi;
  uwsgi_temp_path {state}/uwsgi;
  scgi_temp_path {state}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    disable_symlinks off;
    {ranges}
  }}
}}
)",
                     fmt::arg("user", root_user ? "user root;" : ""),
                     fmt::arg("state", state.string()), fmt::arg("port", port),
                     fmt::arg("root", root.string()),
                     fmt::arg("ranges", options.ranges ? "" : "max_ranges 0;"));
}

}  // namespace

bool StaticHost::available() { return ::access(kNginx, X_OK) == 0; }

StaticHost::StaticHost(const std::filesystem::path& root, StaticHostOptions options) {
  port_ = free_port();
  const auto conf = state_ / "nginx.conf";
  write_file(conf, config(std::filesystem::absolute(root), state_.path(), port_, options));
  std::string program = kNginx, flag_c = "-c", conf_text = conf.string(), flag_p = "-p",
              prefix = state_.path().string();
  char* argv[] = {program.data(), flag_c.data(), conf_text.data(),
                  flag_p.data(),  prefix.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, kNginx, nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start nginx");
  }
  pid_ = pid;
  // 200 attempts with 25 ms pauses give nginx about 5 seconds before its error log goes into the
  // exception.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (connects(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("nginx did not start: " + read_text(state_ / "error.log"));
}

// SIGQUIT asks nginx for a graceful stop. The wait is repeated when a signal interrupts it, so the
// process is gone before state_ is destroyed.
StaticHost::~StaticHost() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> StaticHost::requests() const {
  std::vector<std::string> lines;
  std::ifstream log(state_ / "access.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

HttpResponse StaticHost::get(const std::string& path) const {
  Socket socket;
  sockaddr_in address = loopback(port_);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  // An HTTP/1.0 request without keep-alive makes the server close the connection after its answer,
  // so the loop below can read to end of stream instead of parsing a length.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("send failed");
  }
  std::string raw;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  const auto header_end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the status sits at offsets 9 to 11, hence the minimum of 12 bytes before
  // it is cut out.
  if (raw.size() < 12 || header_end == std::string::npos) throw std::runtime_error("bad response");
  HttpResponse response;
  response.status = std::stoi(raw.substr(9, 3));
  response.body.assign(raw.begin() + static_cast<std::ptrdiff_t>(header_end + 4), raw.end());
  return response;
}

}  // namespace wendlecrow::testing
