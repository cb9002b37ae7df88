// A listening TCP socket on a free port of 127.0.0.1, for the test servers written in C++.
#pragma once

#include <cstdint>
#include <string_view>

namespace wendlecrow::testing {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Throws std::runtime_error("<who>: cannot listen on loopback") when the socket cannot be made.
LoopbackListener listen_on_loopback(std::string_view who, int backlog);

}  // namespace wendlecrow::testing
