// Test support: a real S3-compatible object store on a free loopback port, OpenStack Swift with
// its S3 API (testing/swift/swift_host.py, Debian's python3-swift and memcached), in a temporary
// directory, stopped by its PID when the object goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::testing {

// One S3 request as the proxy's access log records it.
struct LoggedRequest {
  std::string method;
  std::string path;  // as requested, query string included, percent-encoded
  int status = 0;
  bool copy = false;  // a PUT with x-amz-copy-source: a server-side copy
};

class SwiftHost {
 public:
  // The S3 credentials of the store's one user (tempauth: the access key holds a colon).
  static constexpr const char* ACCESS_KEY = "test:tester";
  static constexpr const char* SECRET_KEY = "testing";

  // Starts the store and waits until every server is loaded; throws with the tail of the log
  // when it cannot start (a dead launcher, or nothing after 60 s).
  SwiftHost();
  ~SwiftHost();
  SwiftHost(const SwiftHost&) = delete;
  SwiftHost& operator=(const SwiftHost&) = delete;

  // "http://127.0.0.1:<port>": the S3 endpoint (path-style addressing, region us-east-1).
  std::string endpoint() const;
  // Where anyone reads the objects of `bucket` without signing, as a CDN origin does.
  std::string public_url(const std::string& bucket) const;

  // The store's port.
  std::uint16_t port() const { return port_; }
  // Creates `bucket` (through the Swift API) readable by anyone; throws on failure.
  void create_bucket(const std::string& bucket);
  // The S3 requests the proxy has logged for `bucket` (path style), in the order logged. Waits
  // for the log to catch up with every request answered so far.
  std::vector<LoggedRequest> requests(const std::string& bucket);
  // The same for the anonymous reads of the bucket's public URL (paths under /v1/AUTH_test/).
  std::vector<LoggedRequest> public_requests(const std::string& bucket);

  // The status line and headers an anonymous HEAD of an object gets (what a CDN would cache by).
  std::string public_headers(const std::string& bucket, const std::string& key);

  // The last lines of the store's log, for failure messages.
  std::string log_tail() const;

  // Whether the server's packages are installed (scripts/setup.sh).
  static bool available();

 private:
  // The logged requests whose paths `wanted` accepts, once the log has caught up.
  std::vector<LoggedRequest> logged(const std::function<bool(const std::string&)>& wanted);
  std::string auth_token();

  TempDir state_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
  int sentinels_ = 0;
};

}  // namespace wendlecrow::testing
