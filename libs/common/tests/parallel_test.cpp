// The ordered worker pool: results consumed in index order for any job count, the first failure
// in index order reported, no new work after a failure, the window bounding waiting results,
// and jobs = 1 running inline.
#include "wendlecrow/common/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wendlecrow::common {
namespace {

using Error = std::string;

constexpr std::size_t JOB_COUNTS[] = {1, 2, 3, 8};

// Uneven work, later items cheaper, so that with several threads results arrive out of order.
std::uint64_t busy(std::size_t i, std::size_t count) {
  std::uint64_t x = i;
  for (std::size_t k = 0; k < (count - i) * 50; ++k) x = x * 6364136223846793005u + 1;
  return x;
}

TEST(ForEachOrdered, ConsumesEveryResultInIndexOrder) {
  constexpr std::size_t count = 300;
  for (const std::size_t jobs : JOB_COUNTS) {
    SCOPED_TRACE(jobs);
    std::vector<std::pair<std::size_t, std::uint64_t>> seen;
    const auto done = for_each_ordered(
        jobs, count,
        [&](std::size_t i) -> expected<std::uint64_t, Error> { return busy(i, count); },
        [&](std::size_t i, std::uint64_t&& value) -> expected<void, Error> {
          seen.emplace_back(i, value);
          return {};
        });
    ASSERT_TRUE(done);
    ASSERT_EQ(seen.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(seen[i], std::make_pair(i, busy(i, count)));
    }
  }
}

TEST(ForEachOrdered, NoItemsConsumeNothing) {
  for (const std::size_t jobs : JOB_COUNTS) {
    bool called = false;
    const auto done = for_each_ordered(
        jobs, 0,
        [&](std::size_t) -> expected<int, Error> {
          called = true;
          return 0;
        },
        [&](std::size_t, int&&) -> expected<void, Error> {
          called = true;
          return {};
        });
    EXPECT_TRUE(done);
    EXPECT_FALSE(called);
  }
}

// A result that owns a buffer and cannot be copied, like the bytes of a resource.
struct Owned {
  explicit Owned(std::size_t i) : bytes(i % 7, static_cast<int>(i)) {}
  Owned(Owned&&) = default;
  Owned(const Owned&) = delete;
  std::vector<int> bytes;
};

TEST(ForEachOrdered, MoveOnlyResults) {
  std::vector<std::size_t> seen;
  const auto done = for_each_ordered(
      4, 50, [](std::size_t i) -> expected<Owned, Error> { return Owned(i); },
      [&](std::size_t i, Owned&& value) -> expected<void, Error> {
        EXPECT_EQ(value.bytes, Owned(i).bytes);
        seen.push_back(i);
        return {};
      });
  ASSERT_TRUE(done);
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// Work fails at the listed indices (with the index as the error), the consumer at its own.
struct FailureCase {
  const char* name;
  std::set<std::size_t> work_fails;
  std::set<std::size_t> consume_fails;
  std::string expected;  // the error reported
};

TEST(ForEachOrdered, ReportsTheFirstFailureInIndexOrder) {
  const std::vector<FailureCase> cases = {
      {"first item", {0}, {}, "work 0"},
      {"last item", {199}, {}, "work 199"},
      {"one in the middle", {57}, {}, "work 57"},
      {"several, late ones fast", {3, 120, 121, 180}, {}, "work 3"},
      {"neighbours", {90, 91}, {}, "work 90"},
      {"consumer before work", {40}, {39}, "consume 39"},
      {"work before consumer", {39}, {40}, "work 39"},
      {"consumer only", {}, {150}, "consume 150"},
  };
  constexpr std::size_t count = 200;
  for (const FailureCase& c : cases) {
    for (const std::size_t jobs : JOB_COUNTS) {
      SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
      std::vector<std::size_t> consumed;
      const auto done = for_each_ordered(
          jobs, count,
          [&](std::size_t i) -> expected<std::size_t, Error> {
            busy(i, count);
            if (c.work_fails.contains(i)) return unexpected("work " + std::to_string(i));
            return i;
          },
          [&](std::size_t i, std::size_t&& value) -> expected<void, Error> {
            EXPECT_EQ(value, i);
            if (c.consume_fails.contains(i)) return unexpected("consume " + std::to_string(i));
            consumed.push_back(i);
            return {};
          });
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.expected);
      // Everything before the failing item was consumed, in order, and nothing after it.
      const std::size_t failed_at = std::stoul(c.expected.substr(c.expected.find(' ') + 1));
      ASSERT_EQ(consumed.size(), failed_at);
      for (std::size_t i = 0; i < failed_at; ++i) EXPECT_EQ(consumed[i], i);
    }
  }
}

// Items are taken only while fewer than `window` results wait for the consumer, so after a
// failure at index f no item at or beyond f + window is ever worked on.
TEST(ForEachOrdered, TakesNoNewWorkAfterAFailure) {
  constexpr std::size_t count = 100000, fail_at = 10, window = 6;
  for (const std::size_t jobs : {2, 3, 8}) {
    SCOPED_TRACE(jobs);
    std::atomic<std::size_t> highest{0};
    const auto done = for_each_ordered(
        jobs, count,
        [&](std::size_t i) -> expected<int, Error> {
          std::size_t seen = highest.load();
          while (i > seen && !highest.compare_exchange_weak(seen, i)) {
          }
          if (i == fail_at) return unexpected(Error("stop"));
          return 0;
        },
        [](std::size_t, int&&) -> expected<void, Error> { return {}; }, window);
    ASSERT_FALSE(done);
    EXPECT_LT(highest.load(), fail_at + window);
  }
}

// Results that were worked on but not yet consumed never exceed the window, besides the one the
// consumer holds.
TEST(ForEachOrdered, WindowBoundsWaitingResults) {
  for (const std::size_t window : {1, 3, 16}) {
    SCOPED_TRACE(window);
    std::atomic<std::size_t> waiting{0};
    std::size_t most = 0;
    const auto done = for_each_ordered(
        8, 500,
        [&](std::size_t i) -> expected<std::size_t, Error> {
          ++waiting;
          return i;
        },
        [&](std::size_t, std::size_t&&) -> expected<void, Error> {
          most = std::max(most, waiting.load());
          --waiting;
          return {};
        },
        window);
    ASSERT_TRUE(done);
    EXPECT_LE(most, window + 1);
  }
}

// With one job the work runs on the caller, item by item, and stops at the first failure.
TEST(ForEachOrdered, OneJobRunsInlineAndInterleaved) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> events;
  const auto done = for_each_ordered(
      1, 10,
      [&](std::size_t i) -> expected<std::size_t, Error> {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        events.push_back("work " + std::to_string(i));
        if (i == 2) return unexpected(Error("fail"));
        return i;
      },
      [&](std::size_t i, std::size_t&&) -> expected<void, Error> {
        events.push_back("consume " + std::to_string(i));
        return {};
      });
  ASSERT_FALSE(done);
  EXPECT_EQ(events,
            (std::vector<std::string>{"work 0", "consume 0", "work 1", "consume 1", "work 2"}));
}

// With several jobs the work runs on other threads, the consumer on the caller.
TEST(ForEachOrdered, SeveralJobsWorkOffTheCaller) {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  const auto done = for_each_ordered(
      2, 50,
      [&](std::size_t) -> expected<int, Error> {
        if (std::this_thread::get_id() == caller) on_caller = true;
        return 0;
      },
      [&](std::size_t, int&&) -> expected<void, Error> {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        return {};
      });
  ASSERT_TRUE(done);
  EXPECT_FALSE(on_caller.load());
}

}  // namespace
}  // namespace wendlecrow::common
