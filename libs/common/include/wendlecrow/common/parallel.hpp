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
// not yet consumed) exist at any time, which bounds memory when results are large (default: 32
// per job). Workers take up to 8 consecutive items at a time (fewer with a small window), so
// threads synchronise once per batch. `jobs` <= 1 runs everything inline on the caller, with no
// thread at all. `work` runs concurrently with itself and must only read shared state, or use state
// that is safe to share between threads.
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

// Items a worker takes at once at most, and how many batches per worker may wait for the
// consumer: the default window is RESULTS_PER_JOB * BATCH_ITEMS results per job.
inline constexpr std::size_t BATCH_ITEMS = 8;
inline constexpr std::size_t RESULTS_PER_JOB = 4;

namespace parallel_detail {

template <class T>
struct ExpectedTraits;
template <class R, class E>
struct ExpectedTraits<expected<R, E>> {
  using value_type = R;
  using error_type = E;
};

// Consecutive items handed to one worker at once, so that threads meet once per batch rather
// than once per item: small items cost little more than on one thread.
struct Batch {
  std::size_t first = 0;
  std::size_t size = 0;
};

// The state the workers and the consumer share; every member is guarded by `mutex`.
template <class Result>
class OrderedSlots {
 public:
  OrderedSlots(std::size_t count, std::size_t window, std::size_t batch)
      : count_(count), window_(window), batch_(batch), slots_(window) {}

  // The next items to work on, or nothing when all are taken or the loop is stopping. Waits
  // until the window has room for a whole batch (or for all that is left).
  std::optional<Batch> take() {
    std::unique_lock lock(mutex_);
    ++idle_workers_;
    room_.wait(lock, [&] { return stopping_ || next_ >= count_ || has_room(); });
    --idle_workers_;
    if (stopping_ || next_ >= count_) return std::nullopt;
    const Batch batch{next_, std::min({batch_, count_ - next_, consumed_ + window_ - next_})};
    next_ += batch.size;
    return batch;
  }

  // Stores the results of a batch's first items: all of them, or those up to a failure.
  void put(std::size_t first, std::vector<Result>& results) {
    const bool failed = !results.back();
    bool wake_consumer = false;
    {
      std::lock_guard lock(mutex_);
      if (failed) stopping_ = true;  // no new items; those before the failure are all taken
      for (std::size_t k = 0; k < results.size(); ++k) {
        slots_[(first + k) % window_].emplace(std::move(results[k]));
      }
      wake_consumer = awaited_ >= first && awaited_ - first < results.size();
    }
    results.clear();
    if (wake_consumer) ready_.notify_one();
    if (failed) room_.notify_all();
  }

  // Waits for item `index`'s result and frees its slot.
  Result await(std::size_t index) {
    bool wake_worker = false;
    Result result = [&] {
      std::unique_lock lock(mutex_);
      auto& slot = slots_[index % window_];
      if (!slot) {
        awaited_ = index;
        ready_.wait(lock, [&] { return slot.has_value(); });
        awaited_ = NOTHING;
      }
      Result taken = std::move(*slot);
      slot.reset();
      consumed_ = index + 1;
      wake_worker = idle_workers_ > 0 && next_ < count_ && has_room();
      return taken;
    }();
    if (wake_worker) room_.notify_one();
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
  static constexpr std::size_t NOTHING = static_cast<std::size_t>(-1);

  bool has_room() const { return consumed_ + window_ - next_ >= std::min(batch_, count_ - next_); }

  std::mutex mutex_;
  std::condition_variable room_;   // workers: the window has room, or the loop is stopping
  std::condition_variable ready_;  // consumer: the result it waits for has arrived
  const std::size_t count_;
  const std::size_t window_;
  const std::size_t batch_;
  std::size_t next_ = 0;           // the next item to hand out
  std::size_t consumed_ = 0;       // items before this one have been consumed
  std::size_t awaited_ = NOTHING;  // the item the consumer waits for
  std::size_t idle_workers_ = 0;   // workers waiting for room
  bool stopping_ = false;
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
      ASSIGN_OR_RETURN(auto value, work(i));
      RETURN_IF_ERROR(consume(i, std::move(value)));
    }
    return {};
  }

  const std::size_t threads = std::min(jobs, count);
  if (window == 0) window = RESULTS_PER_JOB * BATCH_ITEMS * jobs;
  const std::size_t batch =
      std::clamp<std::size_t>(window / (RESULTS_PER_JOB * jobs), 1, BATCH_ITEMS);
  parallel_detail::OrderedSlots<Result> slots(count, window, batch);
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<Result> results;
      while (const auto taken = slots.take()) {
        for (std::size_t k = 0; k < taken->size; ++k) {
          results.push_back(work(taken->first + k));
          if (!results.back()) break;  // nothing after a failure is needed
        }
        slots.put(taken->first, results);
      }
    });
  }
  const parallel_detail::StopOnExit<decltype(slots)> stop_on_exit{slots};
  for (std::size_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(auto value, slots.await(i));
    RETURN_IF_ERROR(consume(i, std::move(value)));
  }
  return {};
}

}  // namespace wendlecrow::common
