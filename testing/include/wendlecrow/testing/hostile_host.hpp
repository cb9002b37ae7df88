// Test support: a tiny HTTP server on a free loopback port that serves a directory like a static
// host, except at chosen paths, where it misbehaves on purpose: a body that never ends, a length
// far beyond any promise, a body shorter than its length, a redirect to itself, a range other
// than the one asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "wendlecrow/testing/loopback.hpp"

namespace wendlecrow::testing {

enum class Misbehaviour {
  EndlessBody,     // 200, no length, bytes until the client hangs up
  HugeLength,      // 200 with a Content-Length of 1 TiB, then bytes until the client hangs up
  ShortBody,       // the file's true Content-Length, then half the bytes and a closed connection
  RedirectToSelf,  // 302 back to the same path, forever
  WrongRange,      // 206 with the file's first byte and a Content-Range naming just that byte
};

class HostileHost {
 public:
  // Serves `root`; a request for a path in `traps` (e.g. "/manifest.json") misbehaves.
  HostileHost(std::filesystem::path root, std::map<std::string, Misbehaviour> traps);
  HostileHost(const HostileHost&) = delete;
  HostileHost& operator=(const HostileHost&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;

 private:
  void answer(int connection);

  std::filesystem::path root_;
  std::map<std::string, Misbehaviour> traps_;
  LoopbackServer server_;  // last: its thread answers from the moment it is made
};

}  // namespace wendlecrow::testing
