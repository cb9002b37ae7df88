// Test support: a small HTTP front on a free loopback port that passes requests on to a real
// server (one connection each, "Connection: close") except when it misbehaves on purpose, for
// the faults a real object store does not produce on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "wendlecrow/testing/loopback.hpp"

namespace wendlecrow::testing {

enum class Fault {
  SlowDown,       // the first `count` requests of `method`: 503 with an S3 SlowDown error
  Silent,         // every request is read and never answered; the connection stays open
  HugeErrorBody,  // every request: 400, an S3 error whose Message runs to `count` bytes (streamed)
  CorruptBody,    // the first `count` requests of `method` with a body: one byte of it flipped
};

class FaultyFront {
 public:
  FaultyFront(std::uint16_t upstream_port, Fault fault, std::uint64_t count = 0,
              std::string method = "PUT");
  ~FaultyFront();
  FaultyFront(const FaultyFront&) = delete;
  FaultyFront& operator=(const FaultyFront&) = delete;

  // "http://127.0.0.1:<port>".
  std::string endpoint() const;
  // Requests answered with the fault so far.
  std::uint64_t faults() const { return faults_; }

 private:
  void answer(int connection);
  void forward(int connection, const std::string& request);

  std::uint16_t upstream_port_;
  Fault fault_;
  std::uint64_t count_;
  std::string method_;
  std::vector<int> held_;  // connections of the Silent fault, closed at the end
  std::atomic<std::uint64_t> faults_{0};
  LoopbackServer server_;  // last: its thread answers from the moment it is made
};

}  // namespace wendlecrow::testing
