// The one libcurl multi driver of the package: a fixed set of easy handles ("slots"), each reused
// transfer after transfer so that connections stay open (keep-alive), at most one transfer per
// slot and at most as many connections to a host as there are slots. Every body is bounded: a
// body the caller asked for by its transfer's max_bytes, any other (an error page) by the pool's
// rule; a body growing past its bound ends the transfer (cut_off). What to start, when, and what
// a finished transfer means is the caller's (a TransferQueue): the HTTP tree source and the S3
// client run their requests through it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendlecrow::net {

// curl_global_init, once per process, before the first handle.
void init_curl_once();

// Which answers' bodies a transfer reads in full (up to Transfer::max_bytes), and how much of any
// other body it reads.
struct BodyRule {
  bool (*wanted)(long status);
  std::uint64_t other_cap;  // 0: the transfer ends at the first byte of an unwanted body
};

// One slot: its easy handle and the state of the transfer it is running.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t slot = 0;   // its position in the pool, for state the caller keeps per slot
  std::size_t index = 0;  // the caller's number of the request it runs
  std::uint64_t max_bytes = 0;
  std::vector<std::uint8_t> body;  // what arrived of the answer's body
  bool cut_off = false;            // the body grew past its bound; the transfer was stopped
  char error_text[CURL_ERROR_SIZE] = {};
  const BodyRule* rule = nullptr;

  // Clears what the last transfer left, for a transfer of request `index`.
  void reset(std::size_t request_index, std::uint64_t body_bytes);
  // The answer's HTTP status; 0 when none was received.
  long status() const;
  // libcurl's text for a failed transfer: the error buffer, else the code's description.
  const char* reason(CURLcode code) const;
};

// Sets the options every transfer of the package shares: the body callback with its bound,
// the error buffer, no signals, http and https only, TCP keep-alive and the user agent.
void set_common_options(Transfer& transfer);

class TransferPool;

// The requests a pool runs, in the order they start.
class TransferQueue {
 public:
  virtual ~TransferQueue() = default;
  // Starts what is ready, while the pool has an idle slot (TransferPool::idle, launch).
  virtual void start_ready(TransferPool& pool) = 0;
  // `transfer` ended with `code`; its slot is idle again.
  virtual void finished(Transfer& transfer, CURLcode code) = 0;
  // Whether requests not yet started remain, to start as soon as a slot is idle.
  virtual bool has_unstarted() const = 0;
  // When the earliest request that waits for a time of its own (a retry) may start; none when
  // no request waits.
  virtual std::optional<std::chrono::steady_clock::time_point> next_wake() const {
    return std::nullopt;
  }
};

class TransferPool {
 public:
  TransferPool(unsigned slots, BodyRule rule);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  std::vector<Transfer>& slots() { return slots_; }

  // Runs `queue` until nothing is under way, unstarted or waiting; every callback on the calling
  // thread.
  void run(TransferQueue& queue);

  // During run(): the idle slot the next launch() starts, or null when every slot is busy.
  Transfer* idle();
  // Starts the transfer set up on idle().
  void launch();

 private:
  CURLM* multi_ = nullptr;
  BodyRule rule_;
  std::vector<Transfer> slots_;
  std::vector<Transfer*> idle_;
  std::size_t active_ = 0;
};

}  // namespace wendlecrow::net
