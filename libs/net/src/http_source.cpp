// Reads a baked tree from a web host through a TransferPool: at most `jobs` transfers at once
// over kept-alive connections. Every body is bounded by the size its request promises: a
// Content-Length above it is refused before the body is read, a body growing past it is cut off;
// the body of an answer other than 200 is never read. Redirects are followed up to
// HTTP_MAX_REDIRECTS; every transfer has a total time limit. A request for a byte range sends
// `Range: bytes=N-M` and takes a 206 whose Content-Range names exactly that range, or a 200 (a
// host that ignores Range) whose whole body is at most HTTP_RANGE_IGNORED_BODY_CAP, cut to the
// range.
#include "wendlecrow/net/http_source.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "transfer_pool.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/net/percent_encoding.hpp"

namespace wendlecrow::net {
namespace {

using manifest::FetchDone;
using manifest::FetchError;
using manifest::FetchRequest;
using manifest::FetchResult;
using manifest::TreeSource;

// 206 is read only as the answer to a range request.
bool ok_status(long status) { return status == 200 || status == 206; }

std::uint64_t body_bound(const FetchRequest& request) {
  if (!request.range) return request.max_bytes;
  return std::max(request.range->length, HTTP_RANGE_IGNORED_BODY_CAP);
}

std::string range_text(const manifest::ByteRange& range) {
  return fmt::format("{}-{}", range.offset, range.offset + range.length - 1);
}

// The answer's Content-Range header, empty when there is none.
std::string content_range(Transfer& transfer) {
  curl_header* header = nullptr;
  if (curl_easy_header(transfer.easy, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return {};
  }
  return header->value;
}

// The requested range of a complete 200 or 206 body, or why the answer does not give it.
FetchResult ranged_body(Transfer& transfer, const std::string& url,
                        const manifest::ByteRange& range) {
  const auto fail = [&](std::string what) {
    return unexpected(FetchError{false, fmt::format("{}: {}", url, what)});
  };
  if (transfer.status() == 206) {
    const std::string expected = "bytes " + range_text(range) + "/";
    const std::string got = content_range(transfer);
    if (!got.starts_with(expected) || transfer.body.size() != range.length) {
      return fail(fmt::format("206 with Content-Range {} and {} bytes, asked for bytes {}",
                              common::quoted_debug(got), transfer.body.size(), range_text(range)));
    }
    return std::move(transfer.body);
  }
  const std::uint64_t size = transfer.body.size();
  if (range.offset > size || range.length > size - range.offset) {
    return fail(fmt::format("{} bytes, too short for the {} bytes asked for at offset {}", size,
                            range.length, range.offset));
  }
  const auto first = transfer.body.begin() + static_cast<std::ptrdiff_t>(range.offset);
  return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(range.length));
}

void configure(Transfer& transfer) {
  set_common_options(transfer);
  CURL* easy = transfer.easy;
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, HTTP_MAX_REDIRECTS);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, HTTP_TRANSFER_TIMEOUT_SECONDS);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
}

FetchResult outcome(Transfer& transfer, const FetchRequest& request, const std::string& url,
                    CURLcode code) {
  const long status = transfer.status();
  const long wanted = request.range ? status : 200;
  // A cut-off body of another status than 200 is an error page refused at its first byte.
  if (code == CURLE_OK || (transfer.cut_off && !ok_status(status))) {
    if (status == wanted && request.range) return ranged_body(transfer, url, *request.range);
    if (status == wanted) return std::move(transfer.body);
    return unexpected(
        FetchError{status == 404, fmt::format("HTTP status {} from {}", status, url)});
  }
  if (request.range && (transfer.cut_off || code == CURLE_FILESIZE_EXCEEDED)) {
    return unexpected(
        FetchError{false, fmt::format("{} sends more than {} bytes for bytes {}; cut off", url,
                                      transfer.max_bytes, range_text(*request.range))});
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
  return unexpected(FetchError{false, fmt::format("GET {}: {}", url, transfer.reason(code))});
}

// One fetch_all: the requests in order, each once.
class Fetches final : public TransferQueue {
 public:
  Fetches(const std::string& base, std::span<const FetchRequest> requests, const FetchDone& done,
          std::vector<std::string>& urls)
      : base_(base), requests_(requests), done_(done), urls_(urls) {}

  void start_ready(TransferPool& pool) override {
    for (; next_ < requests_.size() && pool.idle() != nullptr; ++next_) {
      start(*pool.idle(), requests_[next_]);
      pool.launch();
    }
  }

  void finished(Transfer& transfer, CURLcode code) override {
    done_(transfer.index, outcome(transfer, requests_[transfer.index], urls_[transfer.slot], code));
  }

  bool has_unstarted() const override { return next_ < requests_.size(); }

 private:
  void start(Transfer& transfer, const FetchRequest& request) {
    const std::uint64_t bound = body_bound(request);
    transfer.reset(next_, bound);
    std::string& url = urls_[transfer.slot];
    url = base_ + "/" + encode_path(request.path);
    curl_easy_setopt(transfer.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(transfer.easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(bound, INT64_MAX)));
    const std::string range = request.range ? range_text(*request.range) : std::string();
    curl_easy_setopt(transfer.easy, CURLOPT_RANGE, request.range ? range.c_str() : nullptr);
  }

  const std::string& base_;
  std::span<const FetchRequest> requests_;
  const FetchDone& done_;
  std::vector<std::string>& urls_;
  std::size_t next_ = 0;
};

class HttpSource final : public TreeSource {
 public:
  HttpSource(std::string base_url, unsigned jobs)
      : location_(std::move(base_url)), pool_(jobs, {ok_status, 0}), urls_(pool_.slots().size()) {
    base_ = location_;
    while (base_.ends_with('/')) base_.pop_back();
    for (Transfer& transfer : pool_.slots()) configure(transfer);
  }

  void fetch_all(std::span<const FetchRequest> requests, const FetchDone& done) override {
    Fetches fetches(base_, requests, done, urls_);
    pool_.run(fetches);
  }

  const std::string& location() const override { return location_; }

 private:
  std::string location_;
  std::string base_;
  TransferPool pool_;
  std::vector<std::string> urls_;  // per slot: the URL of its transfer
};

}  // namespace

std::unique_ptr<TreeSource> make_http_source(const std::string& base_url, unsigned jobs) {
  return std::make_unique<HttpSource>(base_url, jobs);
}

std::unique_ptr<TreeSource> open_tree_source(const std::string& source, unsigned jobs) {
  if (manifest::is_url(source)) return make_http_source(source, jobs);
  return manifest::open_directory_source(source);
}

}  // namespace wendlecrow::net
