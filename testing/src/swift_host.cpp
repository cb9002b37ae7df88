/*
 * Runs a local Swift object store for tests and reports which requests reached it. The constructor
 * starts a Python launcher with a state directory and waits there for a "ready" file that carries
 * the port; the destructor stops the launcher. In between, requests made through libcurl create
 * buckets and fetch tokens and headers. What clients did is read back from the proxy's access log
 * in the same directory, after a marker request shows that the log has caught up.
 */
#include "wendlecrow/testing/swift_host.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wendlecrow/testing/locations.hpp"

extern char** environ;

namespace wendlecrow::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
// The timeout message in the constructor spells out this limit as 60 s, so the two must change
// together.
constexpr auto kStartLimit = std::chrono::seconds(60);

// `headers` is the raw header text as received, status line included; header_value picks single
// fields out of it.
struct Response {
  long status = 0;
  std::string headers;
};

// Reports all bytes as consumed: any smaller count would make libcurl abort the transfer.
std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }
// libcurl passes header data without a terminating null, so the length has to come from size *
// count.
std::size_t keep_header(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One unsigned Swift API request; the body of the answer is dropped.
Response swift_request(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  Response response;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word that is sent. Without NOBODY, libcurl would wait
  // for the body that a HEAD answer announces but does not carry.
  if (method == "HEAD") curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, ignore_body);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, keep_header);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  const CURLcode code = curl_easy_perform(easy.get());
  // libcurl does not copy the list, so it has to live until the transfer is over. Freeing it
  // before the check covers the throwing path as well.
  curl_slist_free_all(list);
  // Only transport failures throw. An HTTP error status is returned like any other, and callers
  // that care must check it.
  if (code != CURLE_OK) {
    throw std::runtime_error(
        fmt::format("swift host: {} {}: {}", method, url, curl_easy_strerror(code)));
  }
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Returns the first field of that name, or an empty string if there is none. Names in the text are
// lowered before comparing, so `lower_name` must be in lower case already: "X-Auth-Token: abc" is
// found as "x-auth-token" and gives "abc".
std::string header_value(const std::string& headers, const std::string& lower_name) {
  std::istringstream lines(headers);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    // Skips the status line and the blank line that ends the headers.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != lower_name) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
  }
  return {};
}

// The access log quotes the path it logs, the query string included.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands. Decoding is a single pass:
    // "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Does not block. A true result has also reaped the child, so the pid must not be signalled or
// waited for afterwards; the constructor sets pid_ to -1 for that reason.
bool exited(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// A client-facing access line of the proxy: "<134>proxy-server: CLIENT REMOTE DATE METHOD PATH
// PROTOCOL STATUS ..."; the lines of requests the proxy makes itself have "-" as client.
std::optional<LoggedRequest> parse_access_line(const std::string& line) {
  constexpr std::string_view kTag = "proxy-server: ";
  const auto at = line.find(kTag);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(at + kTag.size()));
  std::string client, remote, date, protocol, status;
  LoggedRequest request;
  // Extraction fails on a line with fewer than seven fields, and the protocol check rejects lines
  // of another layout that happen to carry the tag.
  if (!(fields >> client >> remote >> date >> request.method >> request.path >> protocol >>
        status) ||
      client == "-" || !protocol.starts_with("HTTP/")) {
    return std::nullopt;
  }
  request.status = std::atoi(status.c_str());
  request.path = percent_decoded(request.path);
  // The copy marker is searched for in the whole line, decoded and lowered, because it is not tied
  // to one of the fields read above.
  std::string rest = percent_decoded(line);
  for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  request.copy = rest.find("x-amz-copy-source") != std::string::npos;
  return request;
}

bool in_bucket(const std::string& path, const std::string& bucket) {
  const std::string start = "/" + bucket;
  // The character after the name must end it: bucket "data" matches "/data", "/data/x" and
  // "/data?a=b", but not "/database".
  return path.starts_with(start) &&
         (path.size() == start.size() || path[start.size()] == '/' || path[start.size()] == '?');
}

}  // namespace

// Looks only for the interpreter, the swift package and memcached at fixed paths; nothing is
// started.
bool SwiftHost::available() {
  return ::access(kPython, X_OK) == 0 &&
         std::filesystem::exists("/usr/lib/python3/dist-packages/swift/__init__.py") &&
         std::filesystem::exists("/usr/bin/memcached");
}

SwiftHost::SwiftHost() {
  // Sets up libcurl before the first request is made.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string log = (state_ / "launcher.log").string();
  std::string program = kPython, script = swift_host_script(), dir = state_.path().string();
  // The pointers lead into the local strings above, which stay alive past the spawn.
  char* argv[] = {program.data(), script.data(), dir.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the log has been opened as 1, so that 2 shares the same open file and the two
  // streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, kPython, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("swift host: cannot start " + program);
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!std::filesystem::exists(state_ / "ready")) {
    // Checked in each round, so a launcher that fails early is reported at once with its log
    // instead of after the full limit.
    if (exited(pid_)) {
      pid_ = -1;
      throw std::runtime_error("swift host: the launcher ended during start-up:\n" + log_tail());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("swift host: not ready after 60 s:\n" + log_tail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(read_text(state_ / "ready")));
}

// Asks the launcher to end and blocks until it has, so it is reaped before the members are
// destroyed. A pid_ of zero or less means there is nothing to stop.
SwiftHost::~SwiftHost() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string SwiftHost::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string SwiftHost::public_url(const std::string& bucket) const {
  return fmt::format("{}/v1/AUTH_test/{}", endpoint(), bucket);
}

// Logs in anew on each call; the token arrives in a response header, not in the body.
std::string SwiftHost::auth_token() {
  const auto response = swift_request(
      "GET", endpoint() + "/auth/v1.0",
      {fmt::format("X-Auth-User: {}", ACCESS_KEY), fmt::format("X-Auth-Key: {}", SECRET_KEY)});
  const std::string token = header_value(response.headers, "x-auth-token");
  if (response.status != 200 || token.empty()) {
    throw std::runtime_error(
        fmt::format("swift host: no token (status {}):\n{}", response.status, log_tail()));
  }
  return token;
}

void SwiftHost::create_bucket(const std::string& bucket) {
  // The read ACL ".r:*" opens the objects to requests without a token, which is how public_headers
  // asks for them.
  const auto response = swift_request("PUT", public_url(bucket),
                                      {"X-Auth-Token: " + auth_token(), "X-Container-Read: .r:*"});
  // Swift answers 201 for a new container and 202 for one that already exists, so creating a
  // bucket twice is fine.
  if (response.status != 201 && response.status != 202) {
    throw std::runtime_error(
        fmt::format("swift host: create bucket {}: status {}", bucket, response.status));
  }
}

// Matches paths that begin with the bucket itself, "/bucket/key"; public_requests covers the
// "/v1/AUTH_test/bucket/key" form.
std::vector<LoggedRequest> SwiftHost::requests(const std::string& bucket) {
  return logged([&](const std::string& path) { return in_bucket(path, bucket); });
}

// Selection is by path alone, so the PUT from create_bucket and the HEAD from public_headers are
// eligible too.
std::vector<LoggedRequest> SwiftHost::public_requests(const std::string& bucket) {
  const std::string prefix = "/v1/AUTH_test";
  return logged([&](const std::string& path) {
    // Cutting the prefix from "/v1/AUTH_test/b/k" leaves "/b/k", the form in_bucket expects.
    return path.starts_with(prefix) && in_bucket(path.substr(prefix.size()), bucket);
  });
}

std::vector<LoggedRequest> SwiftHost::logged(
    const std::function<bool(const std::string&)>& wanted) {
  // Access lines reach the log after their answers: a request of our own, made now, marks the
  // point up to which every earlier answer has been logged.
  const std::string sentinel = fmt::format("/packsplit-log-sentinel-{}", ++sentinels_);
  // The status does not matter here; the request only has to show up in the log.
  swift_request("HEAD", endpoint() + sentinel, {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Each round reads the log again from its beginning into a new list, so requests found in an
    // unfinished round are not counted twice.
    std::vector<LoggedRequest> found;
    bool sentinel_seen = false;
    std::ifstream log(state_ / "log" / "swift.log");
    for (std::string line; std::getline(log, line);) {
      auto request = parse_access_line(line);
      if (!request) continue;
      if (request->path == sentinel) sentinel_seen = true;
      if (wanted(request->path)) found.push_back(std::move(*request));
    }
    if (sentinel_seen) return found;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("swift host: the access log did not catch up:\n" + log_tail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns the headers whatever the status was. The key goes into the URL unchanged, so characters
// special to URLs must already be escaped.
std::string SwiftHost::public_headers(const std::string& bucket, const std::string& key) {
  return swift_request("HEAD", public_url(bucket) + "/" + key, {}).headers;
}

std::string SwiftHost::log_tail() const {
  std::string tail;
  for (const char* name : {"launcher.log", "log/swift.log", "log/memcached.log"}) {
    std::ifstream file(state_ / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    // Keeps the last 20 lines: of 25 lines, those from index 5 on. A log that does not exist yet
    // contributes just its heading.
    const std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
    tail += fmt::format("--- {} ---\n", name);
    for (std::size_t i = from; i < lines.size(); ++i) tail += lines[i] + "\n";
  }
  return tail;
}

}  // namespace wendlecrow::testing
