// The multi loop: a fixed set of easy handles ("slots"), reused transfer after transfer so that
// connections stay open. Requests wait in order; a transient failure puts its request back with a
// time before which it is not retried (exponential backoff with jitter, bounded attempts).
#include "wendlecrow/net/s3_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <queue>
#include <random>

#include "s3_xml.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/net/checksum.hpp"

namespace wendlecrow::net {
namespace {

using Clock = std::chrono::steady_clock;

// Error messages quote at most this much of the store's Message.
constexpr std::size_t kMessageCap = 300;
constexpr std::size_t kListingCap = 32u << 20;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Slot {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::size_t index = 0;
  unsigned attempt = 0;
  Bytes body;
  Bytes response;
  std::uint64_t max_response_bytes = 0;
  bool cut_off = false;
  char error_text[CURL_ERROR_SIZE] = {};
};

std::size_t on_body(char* data, std::size_t, std::size_t length, void* user) {
  Slot& slot = *static_cast<Slot*>(user);
  long status = 0;
  curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &status);
  const std::uint64_t cap =
      status >= 200 && status < 300 ? slot.max_response_bytes : S3_ERROR_BODY_CAP;
  if (length > cap - std::min<std::uint64_t>(cap, slot.response.size())) {
    slot.cut_off = true;
    return 0;
  }
  slot.response.insert(slot.response.end(), data, data + length);
  return length;
}

bool transient_status(long status, std::string_view code) {
  return status == 500 || status == 502 || status == 503 || status == 504 || status == 429 ||
         code == "SlowDown" || code == "RequestTimeout" || code == "InternalError";
}

bool transient_curl_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

std::string bounded(std::string text) {
  if (text.size() > kMessageCap) text = text.substr(0, kMessageCap) + "...";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

// What a failed attempt tells: the error, and whether trying again may help.
struct Failure {
  S3Error error;
  bool transient = false;
};

struct Endpoint {
  std::string base;         // scheme://authority of requests, bucket included for virtual hosting
  std::string host;         // the Host header
  std::string path_prefix;  // "/bucket" for path style, "" for virtual hosting
};

Endpoint endpoint_for(const S3Settings& settings, const std::string& bucket) {
  const auto scheme_end = settings.endpoint.find("://") + 3;
  const std::string scheme = settings.endpoint.substr(0, scheme_end);
  std::string authority = settings.endpoint.substr(scheme_end);
  const std::string default_port = scheme == "https://" ? ":443" : ":80";
  if (authority.ends_with(default_port)) authority.resize(authority.size() - default_port.size());
  if (settings.addressing == Addressing::Virtual) {
    authority = bucket + "." + authority;
    return {scheme + authority, authority, ""};
  }
  return {scheme + authority, authority, "/" + bucket};
}

}  // namespace

struct S3Client::Impl {
  S3Settings settings;
  std::string bucket;
  S3Limits limits;
  Endpoint endpoint;
  CURLM* multi = nullptr;
  std::vector<Slot> slots;
  std::mt19937_64 random{std::random_device{}()};

  Impl(S3Settings s, std::string b, S3Limits l)
      : settings(std::move(s)),
        bucket(std::move(b)),
        limits(l),
        endpoint(endpoint_for(settings, bucket)),
        slots(std::max(1u, limits.jobs)) {
    init_curl_once();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(slots.size()));
    for (Slot& slot : slots) slot.easy = curl_easy_init();
  }

  ~Impl() {
    for (Slot& slot : slots) {
      curl_slist_free_all(slot.header_list);
      curl_easy_cleanup(slot.easy);
    }
    curl_multi_cleanup(multi);
  }

  std::string display_name(std::string_view key) const {
    return fmt::format("s3://{}/{}", bucket, key);
  }

  std::string url(const S3Request& request) const {
    std::string out = endpoint.base + encode_path(endpoint.path_prefix + "/" + request.key);
    if (request.key.empty() && !endpoint.path_prefix.empty()) out.pop_back();
    if (!request.query.empty()) out += "?" + canonical_query(request.query);
    return out;
  }

  std::string signing_path(const S3Request& request) const {
    std::string path = endpoint.path_prefix + "/" + request.key;
    if (request.key.empty() && !endpoint.path_prefix.empty()) path.pop_back();
    return path;
  }

  // Sets the slot up for one attempt of `request`; an error when its body cannot be loaded.
  expected<void, S3Error> prepare(Slot& slot, const S3Request& request) {
    slot.body.clear();
    if (request.body) {
      auto loaded = request.body();
      if (!loaded) {
        return unexpected(S3Error{
            fmt::format("{} {}: {}", request.method, display_name(request.key), loaded.error()),
            0,
            {}});
      }
      slot.body = std::move(*loaded);
    }
    slot.response.clear();
    slot.cut_off = false;
    slot.error_text[0] = '\0';
    slot.max_response_bytes = request.max_response_bytes;

    const SignedRequest signed_request =
        sign({request.method, endpoint.host, signing_path(request), request.query, request.headers,
              manifest::sha256_hex(slot.body)},
             settings.credentials, settings.region, "s3", std::chrono::system_clock::now());
    curl_slist_free_all(slot.header_list);
    slot.header_list = nullptr;
    auto add = [&](const std::string& line) {
      slot.header_list = curl_slist_append(slot.header_list, line.c_str());
    };
    add("Host: " + endpoint.host);
    for (const auto& [name, value] : request.headers) add(name + ": " + value);
    for (const auto& [name, value] : signed_request.headers) add(name + ": " + value);
    const bool has_type = std::any_of(request.headers.begin(), request.headers.end(),
                                      [](const auto& h) { return h.first == "Content-Type"; });
    if (!has_type) add("Content-Type:");  // no default type curl would add to a body

    CURL* easy = slot.easy;
    curl_easy_reset(easy);
    const std::string target = url(request);
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &slot);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, slot.header_list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &slot);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot.error_text);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, limits.stall_seconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "packsplit/0.1.0");
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "PUT" || request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(slot.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                       slot.body.empty() ? "" : reinterpret_cast<const char*>(slot.body.data()));
    }
    return {};
  }

  Failure failure(const Slot& slot, const S3Request& request, CURLcode code) const {
    const std::string what = fmt::format("{} {}", request.method, display_name(request.key));
    long status = 0;
    curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && slot.cut_off)) {
      const char* reason = slot.error_text[0] != '\0' ? slot.error_text : curl_easy_strerror(code);
      return {{fmt::format("{}: {}", what, reason), 0, {}}, transient_curl_code(code)};
    }
    if (status >= 200 && status < 300) {  // cut off
      return {{fmt::format("{}: the answer is longer than {} bytes; cut off", what,
                           slot.max_response_bytes),
               status,
               {}},
              false};
    }
    const std::string_view body(reinterpret_cast<const char*>(slot.response.data()),
                                slot.response.size());
    const std::string code_text = xml::text(body, "Code");
    const std::string message = bounded(xml::text(body, "Message"));
    std::string text = fmt::format("{}: HTTP {}", what, status);
    if (!code_text.empty()) text += " " + bounded(code_text);
    if (!message.empty()) text += ": " + message;
    return {{text, status, code_text}, transient_status(status, code_text)};
  }

  std::chrono::milliseconds backoff(unsigned attempt) {
    const auto full = std::min<std::int64_t>(
        limits.max_backoff.count(), limits.first_backoff.count() << std::min(attempt, 20u));
    std::uniform_int_distribution<std::int64_t> jitter(full / 2, full);
    return std::chrono::milliseconds(jitter(random));
  }

  struct Waiting {
    Clock::time_point ready;
    std::size_t index;
    unsigned attempt;
    std::shared_ptr<S3Error> failure;  // reported as it is when no retry follows
    bool operator>(const Waiting& other) const { return ready > other.ready; }
  };

  void run_all(std::span<const S3Request> requests, const S3Done& done) {
    std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> retries;
    std::vector<Slot*> idle;
    for (Slot& slot : slots) idle.push_back(&slot);
    std::size_t next = 0, active = 0;
    bool stopped = false;
    auto report = [&](std::size_t index, S3Result result) {
      if (!done(index, std::move(result))) stopped = true;
    };
    auto start = [&](std::size_t index, unsigned attempt) {
      Slot& slot = *idle.back();
      if (auto ready = prepare(slot, requests[index]); !ready) {
        report(index, unexpected(std::move(ready).error()));
        return;
      }
      idle.pop_back();
      slot.index = index;
      slot.attempt = attempt;
      curl_multi_add_handle(multi, slot.easy);
      ++active;
    };
    while ((!stopped && next < requests.size()) || active > 0 || !retries.empty()) {
      while (!retries.empty() &&
             (stopped || (!idle.empty() && retries.top().ready <= Clock::now()))) {
        const Waiting waiting = retries.top();
        retries.pop();
        if (stopped) {
          report(waiting.index, unexpected(std::move(*waiting.failure)));
        } else {
          start(waiting.index, waiting.attempt);
        }
      }
      while (!stopped && !idle.empty() && next < requests.size()) start(next++, 0);
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Slot* slot = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
        curl_multi_remove_handle(multi, slot->easy);
        --active;
        idle.push_back(slot);
        finish(*slot, requests[slot->index], message->data.result, retries, report);
      }
      int wait_ms = 1000;
      if (!retries.empty()) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
            retries.top().ready - Clock::now());
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(until.count(), 0, 1000));
      }
      const bool can_start = !stopped && !idle.empty() && next < requests.size();
      if (!can_start && (active > 0 || !retries.empty())) {
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      }
    }
  }

  template <class Retries, class Report>
  void finish(Slot& slot, const S3Request& request, CURLcode code, Retries& retries, Report& done) {
    long status = 0;
    curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && status >= 200 && status < 300) {
      slot.body = Bytes();
      done(slot.index, S3Response{status, std::move(slot.response)});
      return;
    }
    Failure failed = failure(slot, request, code);
    slot.body = Bytes();
    if (failed.transient && slot.attempt + 1 < limits.attempts) {
      retries.push({Clock::now() + backoff(slot.attempt), slot.index, slot.attempt + 1,
                    std::make_shared<S3Error>(std::move(failed.error))});
      return;
    }
    if (failed.transient) {
      failed.error.message += fmt::format(" (gave up after {} attempts)", limits.attempts);
    }
    done(slot.index, unexpected(std::move(failed.error)));
  }
};

S3Client::S3Client(S3Settings settings, std::string bucket, S3Limits limits)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(bucket), limits)) {}

S3Client::~S3Client() = default;

void S3Client::run_all(std::span<const S3Request> requests, const S3Done& done) {
  impl_->run_all(requests, done);
}

S3Result S3Client::run(const S3Request& request) {
  S3Result result = unexpected(S3Error{});
  impl_->run_all(std::span(&request, 1), [&](std::size_t, S3Result r) {
    result = std::move(r);
    return true;
  });
  return result;
}

std::string S3Client::display_name(std::string_view key) const { return impl_->display_name(key); }

std::string S3Client::object_url(std::string_view key) const {
  return impl_->endpoint.base + encode_path(impl_->endpoint.path_prefix + "/" + std::string(key));
}

expected<std::vector<ListedObject>, S3Error> S3Client::list(const std::string& prefix,
                                                            unsigned page_size) {
  std::vector<ListedObject> objects;
  std::string token;
  for (;;) {
    S3Request request{
        "GET",
        "",
        {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(page_size)}},
        {},
        {},
        kListingCap};
    if (!token.empty()) request.query.emplace_back("continuation-token", token);
    ASSIGN_OR_RETURN(S3Response page, run(request));
    const std::string_view body(reinterpret_cast<const char*>(page.body.data()), page.body.size());
    for (const std::string_view contents : xml::elements(body, "Contents")) {
      std::string etag = xml::text(contents, "ETag");
      if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
      }
      objects.push_back({xml::text(contents, "Key"),
                         std::strtoull(xml::text(contents, "Size").c_str(), nullptr, 10),
                         std::move(etag), xml::text(contents, "LastModified")});
    }
    token = xml::text(body, "NextContinuationToken");
    if (xml::text(body, "IsTruncated") != "true") break;
    if (token.empty()) {
      return unexpected(S3Error{fmt::format("GET {}: a truncated listing without a continuation "
                                            "token",
                                            display_name(prefix)),
                                0,
                                {}});
    }
  }
  std::sort(objects.begin(), objects.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  return objects;
}

S3Request put_object(std::string key, BodyLoader body, HeaderList headers) {
  return {"PUT", std::move(key), {}, std::move(headers), std::move(body)};
}

S3Request copy_object(const std::string& bucket, const std::string& source_key, std::string key,
                      HeaderList headers) {
  headers.emplace_back("x-amz-copy-source", encode_path("/" + bucket + "/" + source_key));
  headers.emplace_back("x-amz-metadata-directive", "REPLACE");
  return {"PUT", std::move(key), {}, std::move(headers), {}};
}

S3Request delete_objects(const std::vector<std::string>& keys) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
  for (const std::string& key : keys)
    text += "<Object><Key>" + xml::escape(key) + "</Key></Object>";
  text += "</Delete>";
  Bytes body(text.begin(), text.end());
  HeaderList headers = {{"Content-MD5", md5_base64(body)}, {"Content-Type", "application/xml"}};
  return {"POST",
          "",
          {{"delete", ""}},
          std::move(headers),
          [body = std::move(body)]() -> expected<Bytes, std::string> { return body; }};
}

std::vector<std::string> delete_failures(const S3Response& response) {
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()),
                              response.body.size());
  std::vector<std::string> failures;
  for (const std::string_view error : xml::elements(body, "Error")) {
    failures.push_back(fmt::format("{}: {} {}", xml::text(error, "Key"), xml::text(error, "Code"),
                                   bounded(xml::text(error, "Message"))));
  }
  return failures;
}

}  // namespace wendlecrow::net
