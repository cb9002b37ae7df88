/*
 * Drives a fixed set of libcurl easy handles through one multi handle on the calling thread.
 * TransferPool::run lets the queue start transfers on idle slots, moves data, reports finished
 * transfers back to the queue and then sleeps until there is network activity or a retry is due.
 * Body bytes arrive through on_body, which collects them in the slot's Transfer and enforces the
 * bound. Each slot needs set_common_options before its first launch, because run finds the
 * Transfer through the handle's private pointer.
 */
#include "transfer_pool.hpp"

#include <algorithm>
#include <mutex>

namespace wendlecrow::net {
namespace {

// Longest wait for network activity, so that a queue's state is looked at again at least once a
// second.
constexpr int kMaxPollMs = 1000;

std::size_t on_body(char* data, std::size_t, std::size_t length, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::uint64_t cap =
      transfer.rule->wanted(transfer.status()) ? transfer.max_bytes : transfer.rule->other_cap;
  // Compares with the room left, so nothing can overflow: with a cap of 10 and 8 bytes held, a
  // chunk of 3 exceeds 2 and is dropped whole. Returning 0 makes libcurl end the transfer with
  // CURLE_WRITE_ERROR, and cut_off tells this case from a real write fault.
  if (length > cap - std::min<std::uint64_t>(cap, transfer.body.size())) {
    transfer.cut_off = true;
    return 0;
  }
  transfer.body.insert(transfer.body.end(), data, data + length);
  return length;
}

int poll_ms(const TransferQueue& queue) {
  const auto wake = queue.next_wake();
  if (!wake) return kMaxPollMs;
  const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
      *wake - std::chrono::steady_clock::now());
  // A wake time already past gives 0, so the poll returns at once.
  return static_cast<int>(std::clamp<std::int64_t>(until.count(), 0, kMaxPollMs));
}

}  // namespace

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void Transfer::reset(std::size_t request_index, std::uint64_t body_bytes) {
  index = request_index;
  max_bytes = body_bytes;
  body.clear();
  cut_off = false;
  // libcurl may leave the buffer untouched on failure, so an old text would otherwise be reported
  // as the reason for a new one.
  error_text[0] = '\0';
}

long Transfer::status() const {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

const char* Transfer::reason(CURLcode code) const {
  return error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
}

void set_common_options(Transfer& transfer) {
  CURL* easy = transfer.easy;
  // libcurl keeps these raw pointers to the transfer, so it must stay at its address while the
  // handle is in use.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "packsplit/0.1.0");
}

TransferPool::TransferPool(unsigned slots, BodyRule rule)
    : rule_(rule), slots_(std::max(1u, slots)) {
  init_curl_once();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(slots_.size()));
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].easy = curl_easy_init();
    slots_[i].slot = i;
    slots_[i].rule = &rule_;
  }
}

TransferPool::~TransferPool() {
  for (Transfer& transfer : slots_) curl_easy_cleanup(transfer.easy);
  curl_multi_cleanup(multi_);
}

Transfer* TransferPool::idle() { return idle_.empty() ? nullptr : idle_.back(); }

// Needs an idle slot, and takes the same one that idle() returned.
void TransferPool::launch() {
  curl_multi_add_handle(multi_, idle_.back()->easy);
  idle_.pop_back();
  ++active_;
}

void TransferPool::run(TransferQueue& queue) {
  idle_.clear();
  for (Transfer& transfer : slots_) idle_.push_back(&transfer);
  active_ = 0;
  while (queue.has_unstarted() || queue.next_wake() || active_ > 0) {
    queue.start_ready(*this);
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message is no longer valid once its handle is removed, so the code and the transfer
      // are read first.
      const CURLcode code = message->data.result;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi_, transfer->easy);
      --active_;
      // The slot is idle again before finished is called, so the queue must take what it needs
      // from the transfer before launching that slot anew.
      idle_.push_back(transfer);
      queue.finished(*transfer, code);
    }
    // With a free slot and work to start, the loop goes round without sleeping.
    const bool can_start = !idle_.empty() && queue.has_unstarted();
    if (!can_start && (active_ > 0 || queue.next_wake())) {
      curl_multi_poll(multi_, nullptr, 0, poll_ms(queue), nullptr);
    }
  }
}

}  // namespace wendlecrow::net
