// A server thread on a free port of 127.0.0.1, for the test servers written in C++. It takes one
// connection at a time (a client that opens several waits in the listen backlog) and hands each
// to the server's answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace wendlecrow::testing {

class LoopbackServer {
 public:
  // Called on the server's thread with each accepted connection, which it owns: it closes the
  // connection or keeps it.
  using Answer = std::function<void(int connection)>;

  // Listens and starts the thread; connections get a receive timeout of `receive_timeout`
  // seconds. Throws std::runtime_error("<who>: cannot listen on loopback") when the socket
  // cannot be made.
  LoopbackServer(std::string_view who, int backlog, int receive_timeout, Answer answer);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Stops accepting, waits for the answer under way and closes the listener. Idempotent.
  void stop();
  // Set once stop() has begun: an answer that sends without end checks it.
  const std::atomic<bool>& stopping() const { return stopping_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

 private:
  void serve();

  int listener_ = -1;
  std::uint16_t port_ = 0;
  int receive_timeout_;
  Answer answer_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Sends all of `text`; false when the peer hung up.
bool send_all(int fd, std::string_view text);

}  // namespace wendlecrow::testing
