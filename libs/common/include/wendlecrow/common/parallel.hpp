// An ordered worker pool: items 0 .. count-1 are worked on by up to `jobs` threads and their
// results are consumed on the calling thread strictly in index order, so whatever the consumer
// builds (files, maps, error reports) is the same for any number of threads.
//
//   for_each_ordered(jobs, count,
//                    [&](std::size_t i) -> expected<R, E> { ... },        // any thread
//                    [&](std::size_t i, R&& r) -> expected<void, E> { ... });  // caller, in order
//
// A failure of `work` or `consume` ends the loop, and the failure reported is the first one in
// index order: items are handed out in index order, so every item before a failing one has been
// taken and its result is awaited before the failure is reported. Once a failure is known no
// new item is taken; items after it that were already running finish and their results are
// dropped. Besides the result being consumed, at most `window` results (of items handed out but
// not yet consumed) exist at any time, which bounds memory when results are large. `jobs` <= 1 runs
// everything inline on the caller, with no thread at all.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "wendlecrow/common/expected.hpp"

namespace wendlecrow::common {

// How many results per worker may wait for the consumer by default.
inline constexpr std::size_t RESULTS_PER_JOB = 4;

namespace parallel_detail {

template <class T>
struct ExpectedTraits;
template <class R, class E>
struct ExpectedTraits<expected<R, E>> {
  using value_type = R;
  using error_type = E;
};

// The state the workers and the consumer share; every member is guarded by `mutex`.
template <class Result>
class OrderedSlots {
 public:
  OrderedSlots(std::size_t count, std::size_t window)
      : count_(count), window_(window), slots_(window) {}

  // The next item to work on, or nothing when all are taken or the loop is stopping. Waits
  // while the window is full.
  std::optional<std::size_t> take() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopping_ || next_ >= count_ || next_ < consumed_ + window_; });
    if (stopping_ || next_ >= count_) return std::nullopt;
    return next_++;
  }

  void put(std::size_t index, Result result) {
    const bool failed = !result;
    {
      std::lock_guard lock(mutex_);
      if (failed) stopping_ = true;  // no new items; those before this one are all taken
      slots_[index % window_].emplace(std::move(result));
    }
    ready_.notify_one();
    if (failed) room_.notify_all();
  }

  // Waits for item `index`'s result and frees its slot.
  Result await(std::size_t index) {
    Result result = [&] {
      std::unique_lock lock(mutex_);
      auto& slot = slots_[index % window_];
      ready_.wait(lock, [&] { return slot.has_value(); });
      Result taken = std::move(*slot);
      slot.reset();
      consumed_ = index + 1;
      return taken;
    }();
    room_.notify_all();
    return result;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;   // workers: the window has room, or the loop is stopping
  std::condition_variable ready_;  // consumer: a result has arrived
  const std::size_t count_;
  std::size_t next_ = 0;      // the next item to hand out
  std::size_t consumed_ = 0;  // items before this one have been consumed
  bool stopping_ = false;
  const std::size_t window_;
  std::vector<std::optional<Result>> slots_;  // item i's result waits in slot i % window
};

// Stops the loop when the consumer leaves, early or not; declared after the threads, so it runs
// before they are joined.
template <class Slots>
struct StopOnExit {
  Slots& slots;
  ~StopOnExit() { slots.stop(); }
};

}  // namespace parallel_detail

template <class Work, class Consume>
auto for_each_ordered(std::size_t jobs, std::size_t count, Work work, Consume consume,
                      std::size_t window = 0)
    -> expected<void, typename parallel_detail::ExpectedTraits<
                          std::invoke_result_t<Work&, std::size_t>>::error_type> {
  using Result = std::invoke_result_t<Work&, std::size_t>;
  if (jobs <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      Result result = work(i);
      if (!result) return unexpected(std::move(result).error());
      if (auto consumed = consume(i, std::move(*result)); !consumed) return consumed;
    }
    return {};
  }

  const std::size_t threads = std::min(jobs, count);
  parallel_detail::OrderedSlots<Result> slots(count, window == 0 ? RESULTS_PER_JOB * jobs : window);
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (const auto index = slots.take()) slots.put(*index, work(*index));
    });
  }
  const parallel_detail::StopOnExit<decltype(slots)> stop_on_exit{slots};
  for (std::size_t i = 0; i < count; ++i) {
    Result result = slots.await(i);
    if (!result) return unexpected(std::move(result).error());
    if (auto consumed = consume(i, std::move(*result)); !consumed) return consumed;
  }
  return {};
}

}  // namespace wendlecrow::common
