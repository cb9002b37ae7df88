// Test support: a real static web server (nginx) serving a directory on a free loopback port,
// and a minimal HTTP/1.0 client to fetch from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::uint8_t> body;
};

struct StaticHostOptions {
  bool ranges = true;  // false: every Range header is ignored, files are sent whole with 200
};

class StaticHost {
 public:
  // Starts nginx serving `root` (symbolic links followed); throws when it cannot start.
  explicit StaticHost(const std::filesystem::path& root, StaticHostOptions options = {});
  ~StaticHost();
  StaticHost(const StaticHost&) = delete;
  StaticHost& operator=(const StaticHost&) = delete;

  std::uint16_t port() const { return port_; }
  // The requests answered so far, one "METHOD /path STATUS" line each, in the order logged.
  std::vector<std::string> requests() const;
  // GET http://127.0.0.1:<port><path>.
  HttpResponse get(const std::string& path) const;

  // Whether an nginx executable is installed.
  static bool available();

 private:
  TempDir state_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

}  // namespace wendlecrow::testing
