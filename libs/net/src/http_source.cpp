// Reads a baked tree from a web host with libcurl's multi interface: a fixed set of easy handles,
// each reused for transfer after transfer so that connections stay open (keep-alive), at most
// `jobs` of them under way at once. Every body is bounded by the size its request promises: a
// Content-Length above it is refused before the body is read, a body growing past it is cut off.
// Redirects are followed up to HTTP_MAX_REDIRECTS; every transfer has a total time limit.
#include "wendlecrow/net/http_source.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace wendlecrow::net {
namespace {

using manifest::FetchDone;
using manifest::FetchError;
using manifest::FetchRequest;
using manifest::FetchResult;
using manifest::TreeSource;

// One easy handle and the state of the transfer it is running.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t index = 0;
  std::string url;
  std::uint64_t max_bytes = 0;
  std::vector<std::uint8_t> body;
  bool cut_off = false;     // the body grew past max_bytes
  long refused_status = 0;  // a status other than 200 ended the transfer before its body
  char error_text[CURL_ERROR_SIZE] = {};
};

std::size_t on_body(char* data, std::size_t, std::size_t length, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    transfer.refused_status = status;
    return 0;  // an error page is never read
  }
  if (length > transfer.max_bytes - transfer.body.size()) {
    transfer.cut_off = true;
    return 0;
  }
  transfer.body.insert(transfer.body.end(), data, data + length);
  return length;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void configure(Transfer& transfer) {
  CURL* easy = transfer.easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, HTTP_MAX_REDIRECTS);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, HTTP_TRANSFER_TIMEOUT_SECONDS);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "packsplit/0.1.0");
}

FetchResult outcome(Transfer& transfer, CURLcode code) {
  const std::string& url = transfer.url;
  if (transfer.refused_status != 0 || code == CURLE_OK) {
    long status = transfer.refused_status;
    if (status == 0) curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) return std::move(transfer.body);
    return unexpected(
        FetchError{status == 404, fmt::format("HTTP status {} from {}", status, url)});
  }
  if (transfer.cut_off || code == CURLE_FILESIZE_EXCEEDED) {
    return unexpected(FetchError{
        false,
        fmt::format("{} sends more than the {} bytes promised; cut off", url, transfer.max_bytes)});
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    return unexpected(
        FetchError{false, fmt::format("{} redirects more than {} times", url, HTTP_MAX_REDIRECTS)});
  }
  const char* reason =
      transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code);
  return unexpected(FetchError{false, fmt::format("GET {}: {}", url, reason)});
}

class HttpSource final : public TreeSource {
 public:
  HttpSource(std::string base_url, unsigned jobs)
      : location_(std::move(base_url)), transfers_(std::max(1u, jobs)) {
    init_curl_once();
    base_ = location_;
    while (base_.ends_with('/')) base_.pop_back();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(transfers_.size()));
    for (Transfer& transfer : transfers_) {
      transfer.easy = curl_easy_init();
      configure(transfer);
    }
  }

  ~HttpSource() override {
    for (Transfer& transfer : transfers_) curl_easy_cleanup(transfer.easy);
    curl_multi_cleanup(multi_);
  }

  HttpSource(const HttpSource&) = delete;
  HttpSource& operator=(const HttpSource&) = delete;

  void fetch_all(std::span<const FetchRequest> requests, const FetchDone& done) override {
    std::vector<Transfer*> idle;
    for (Transfer& transfer : transfers_) idle.push_back(&transfer);
    std::size_t next = 0, active = 0;
    while (next < requests.size() || active > 0) {
      for (; next < requests.size() && !idle.empty(); ++next, ++active) {
        start(*idle.back(), next, requests[next]);
        idle.pop_back();
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        const CURLcode code = message->data.result;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        curl_multi_remove_handle(multi_, transfer->easy);
        --active;
        idle.push_back(transfer);
        done(transfer->index, outcome(*transfer, code));
      }
      const bool can_start = next < requests.size() && !idle.empty();
      if (active > 0 && !can_start) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  const std::string& location() const override { return location_; }

 private:
  void start(Transfer& transfer, std::size_t index, const FetchRequest& request) {
    transfer.index = index;
    transfer.url = base_ + "/" + url_escape_path(request.path);
    transfer.max_bytes = request.max_bytes;
    transfer.body.clear();
    transfer.cut_off = false;
    transfer.refused_status = 0;
    transfer.error_text[0] = '\0';
    curl_easy_setopt(transfer.easy, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(
        transfer.easy, CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_bytes, INT64_MAX)));
    curl_multi_add_handle(multi_, transfer.easy);
  }

  std::string location_;
  std::string base_;
  CURLM* multi_ = nullptr;
  std::vector<Transfer> transfers_;
};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string url_escape_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::unique_ptr<TreeSource> make_http_source(const std::string& base_url, unsigned jobs) {
  return std::make_unique<HttpSource>(base_url, jobs);
}

std::unique_ptr<TreeSource> open_tree_source(const std::string& source, unsigned jobs) {
  if (manifest::is_url(source)) return make_http_source(source, jobs);
  return manifest::open_directory_source(source);
}

}  // namespace wendlecrow::net
