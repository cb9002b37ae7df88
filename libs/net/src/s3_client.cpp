// The client's transport: each attempt of a request signed and set up on a slot of a
// TransferPool. Requests wait in order; a transient failure puts its request back with a time
// before which it is not retried (exponential backoff with jitter, bounded attempts).
#include "wendlecrow/net/s3_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <queue>

#include "s3_endpoint.hpp"
#include "s3_errors.hpp"
#include "transfer_pool.hpp"
#include "wendlecrow/manifest/digest.hpp"

namespace wendlecrow::net {
namespace {

using Clock = std::chrono::steady_clock;

bool success_status(long status) { return status >= 200 && status < 300; }

// What a slot keeps besides its transfer: the request's headers and body, which libcurl reads
// while the transfer runs, and which attempt it is.
struct SlotState {
  // Owned here because libcurl keeps only the pointer it is given; prepare frees the previous
  // attempt's list before building the next.
  curl_slist* header_list = nullptr;
  Bytes body;
  unsigned attempt = 0;
  SlotState() = default;
  SlotState(const SlotState&) = delete;
  SlotState& operator=(const SlotState&) = delete;
  ~SlotState() { curl_slist_free_all(header_list); }
};

}  // namespace

// State that outlives a single run_all. Member order matters: endpoint is computed from settings
// and bucket, and states gets one entry per slot of pool, so each must be initialised after what
// it reads. The vector is sized once, since a SlotState can be neither copied nor moved.
struct S3Client::Impl {
  S3Settings settings;
  std::string bucket;
  S3Limits limits;
  Endpoint endpoint;
  TransferPool pool;
  std::vector<SlotState> states;
  Backoff backoff;

  Impl(S3Settings s, std::string b, S3Limits l)
      : settings(std::move(s)),
        bucket(std::move(b)),
        limits(l),
        endpoint(Endpoint::of(settings, bucket)),
        pool(limits.jobs, {success_status, S3_ERROR_BODY_CAP}),
        states(pool.slots().size()),
        backoff(limits) {}

  std::string display_name(std::string_view key) const {
    return fmt::format("s3://{}/{}", bucket, key);
  }

  std::string what(const S3Request& request) const {
    return fmt::format("{} {}", request.method, display_name(request.key));
  }

  // The headers sent with one attempt of `request` carrying `body`, signed now.
  curl_slist* header_list(const S3Request& request, const Bytes& body) const {
    // The signature covers the current wall-clock time and the hash of the body, so the list is
    // rebuilt for each attempt and a retry does not go out with the old date.
    const SignedRequest signed_request =
        sign({request.method, endpoint.host, endpoint.path(request.key), request.query,
              request.headers, manifest::sha256_hex(body)},
             settings.credentials, settings.region, "s3", std::chrono::system_clock::now());
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    // Set explicitly so that the Host sent is the very string that was signed.
    add("Host: " + endpoint.host);
    for (const auto& [name, value] : request.headers) add(name + ": " + value);
    for (const auto& [name, value] : signed_request.headers) add(name + ": " + value);
    const bool has_type = std::any_of(request.headers.begin(), request.headers.end(),
                                      [](const auto& h) { return h.first == "Content-Type"; });
    if (!has_type) add("Content-Type:");  // no default type curl would add to a body
    return list;
  }

  // Sets `transfer` up for one attempt of `request`; an error when its body cannot be loaded.
  expected<void, S3Error> prepare(Transfer& transfer, const S3Request& request) {
    SlotState& state = states[transfer.slot];
    state.body.clear();
    if (request.body) {
      // Called again for each attempt: finished drops the body even when a retry follows, so a
      // waiting request holds no body in memory.
      auto loaded = request.body();
      if (!loaded) {
        return unexpected(S3Error{fmt::format("{}: {}", what(request), loaded.error()), 0, {}});
      }
      state.body = std::move(*loaded);
    }
    transfer.reset(transfer.index, request.max_response_bytes);
    curl_slist_free_all(state.header_list);
    state.header_list = header_list(request, state.body);

    CURL* easy = transfer.easy;
    // Drops the options of the slot's previous request, such as NOBODY after a HEAD or a custom
    // method, but keeps the handle's live connections. The common options are lost too, so they
    // are set again afterwards.
    curl_easy_reset(easy);
    set_common_options(transfer);
    const std::string target = endpoint.url(request.key, request.query);
    // libcurl copies the URL, so this local string may go; it does not copy the header list or the
    // body, which is why those live in SlotState.
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state.header_list);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, limits.stall_seconds);
    // Aborts a transfer that stays below 1 byte per second for stall_seconds; a large body that
    // keeps moving does not trip this limit.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "PUT" || request.method == "POST") {
      // POSTFIELDS makes libcurl send a body from memory, while the CUSTOMREQUEST above keeps the
      // method word PUT. The explicit size is needed because the bytes may contain NULs.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(state.body.size()));
      // An empty vector may return a null pointer, which would make libcurl ask its read callback
      // for the data; the literal gives a truly empty body.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                       state.body.empty() ? "" : reinterpret_cast<const char*>(state.body.data()));
    }
    return {};
  }

  class Requests;
  void run_all(std::span<const S3Request> requests, const S3Done& done);
};

// One run_all: the requests in order, each retried after a transient failure while attempts
// remain; after `done` asks to stop, nothing starts and the waiting retries report their errors.
class S3Client::Impl::Requests final : public TransferQueue {
 public:
  Requests(Impl& client, std::span<const S3Request> requests, const S3Done& done)
      : client_(client), requests_(requests), done_(done) {}

  // Retries that are due go first, then new requests while slots are idle. Once stopped, the first
  // loop empties the retry queue without looking at slots or times, so each waiting request still
  // gets its report. A request whose prepare fails leaves its slot idle, and the loops go on to
  // the next.
  void start_ready(TransferPool& transfers) override {
    while (!retries_.empty() &&
           (stopped_ || (transfers.idle() != nullptr && retries_.top().ready <= Clock::now()))) {
      // top() gives a const reference, so the entry is copied; failure being a shared_ptr keeps
      // that cheap and still lets the error be moved out below.
      const Waiting waiting = retries_.top();
      retries_.pop();
      if (stopped_) {
        report(waiting.index, unexpected(std::move(*waiting.failure)));
      } else {
        start(transfers, waiting.index, waiting.attempt);
      }
    }
    while (!stopped_ && transfers.idle() != nullptr && next_ < requests_.size()) start(transfers, next_++, 0);
  }

  void finished(Transfer& transfer, CURLcode code) override {
    SlotState& state = client_.states[transfer.slot];
    if (code == CURLE_OK && success_status(transfer.status())) {
      state.body = Bytes();
      report(transfer.index, S3Response{transfer.status(), std::move(transfer.body)});
      return;
    }
    Failure failed = attempt_failure(client_.what(requests_[transfer.index]), transfer, code);
    state.body = Bytes();
    const unsigned attempts = client_.limits.attempts;
    // Attempts count from 0: with a limit of 3, attempts 0 and 1 are put back and attempt 2 is
    // reported. After a stop the retry is still queued, and start_ready then reports it instead of
    // starting it.
    if (failed.transient && state.attempt + 1 < attempts) {
      retries_.push({Clock::now() + client_.backoff.delay(state.attempt), transfer.index,
                     state.attempt + 1, std::make_shared<S3Error>(std::move(failed.error))});
      return;
    }
    if (failed.transient) {
      failed.error.message += fmt::format(" (gave up after {} attempts)", attempts);
    }
    report(transfer.index, unexpected(std::move(failed.error)));
  }

  bool has_unstarted() const override { return !stopped_ && next_ < requests_.size(); }

  // has_unstarted does not count waiting retries; this time is what tells the pool about them.
  std::optional<Clock::time_point> next_wake() const override {
    if (retries_.empty()) return std::nullopt;
    return retries_.top().ready;
  }

 private:
  struct Waiting {
    Clock::time_point ready;
    std::size_t index;
    unsigned attempt;
    std::shared_ptr<S3Error> failure;  // reported as it is when no retry follows
    // With std::greater this makes the priority queue a min-heap, so top() is the retry due first.
    bool operator>(const Waiting& other) const { return ready > other.ready; }
  };

  void report(std::size_t index, S3Result result) {
    if (!done_(index, std::move(result))) stopped_ = true;
  }

  void start(TransferPool& transfers, std::size_t index, unsigned attempt) {
    Transfer& transfer = *transfers.idle();
    transfer.index = index;
    if (auto ready = client_.prepare(transfer, requests_[index]); !ready) {
      report(index, unexpected(std::move(ready).error()));
      return;
    }
    client_.states[transfer.slot].attempt = attempt;
    transfers.launch();
  }

  Impl& client_;
  std::span<const S3Request> requests_;
  const S3Done& done_;
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> retries_;
  std::size_t next_ = 0;
  bool stopped_ = false;
};

void S3Client::Impl::run_all(std::span<const S3Request> requests, const S3Done& done) {
  Requests queue(*this, requests, done);
  pool.run(queue);
}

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

// Built without a query or signature, so it names the object but carries no credentials.
std::string S3Client::object_url(std::string_view key) const {
  return impl_->endpoint.url(key, {});
}

}  // namespace wendlecrow::net
