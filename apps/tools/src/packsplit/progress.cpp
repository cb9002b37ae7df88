/*
 * Keeps one progress line on standard error, redrawn in place, and does nothing until
 * enable_if_terminal has found a terminal there. Starting a stage or step resets the counters and
 * draws at once; later updates redraw only when 250 ms have passed since the last draw. All
 * functions share one State without a lock, so calls must not overlap.
 */
#include "wendlecrow/tools/packsplit/progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

namespace wendlecrow::tools::progress {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

struct State {
  bool enabled = false;
  bool shown = false;
  std::string name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t since_check = 0;
  std::uint64_t bytes = 0;
  bool counted = true;     // the line shows the count
  bool transfers = false;  // a stage of transfers: bytes and rate are shown
  Clock::time_point started{};
  Clock::time_point last_draw{};
};

State& state() {
  static State s;
  return s;
}

void draw(State& s) {
  // An uncounted step shows its name alone. A total of 0 means the total is unknown or absent, so
  // the line reads "name 3" instead of "name 3/12".
  std::string line = !s.counted    ? fmt::format("packsplit: {}", s.name)
                     : s.total > 0 ? fmt::format("packsplit: {} {}/{}", s.name, s.done, s.total)
                                   : fmt::format("packsplit: {} {}", s.name, s.done);
  if (s.transfers) {
    const double seconds = std::chrono::duration<double>(Clock::now() - s.started).count();
    line += fmt::format(", {:.1f} MB, {:.0f} objects/s", static_cast<double>(s.bytes) / 1e6,
                        seconds > 0 ? static_cast<double>(s.done) / seconds : 0.0);
  }
  // The carriage return goes back to the line's start and the escape sequence erases the rest, so
  // a shorter text leaves no remains of a longer one.
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  s.shown = true;
  s.last_draw = Clock::now();
}

void start(std::string_view name, std::uint64_t total, bool counted) {
  State& s = state();
  if (!s.enabled) return;
  s.name = name;
  s.done = 0;
  s.total = total;
  s.bytes = 0;
  s.counted = counted;
  // A stage starts as a plain count; the first call of transferred adds bytes and rate.
  s.transfers = false;
  s.started = Clock::now();
  draw(s);
}

}  // namespace

void enable_if_terminal() { state().enabled = ::isatty(STDERR_FILENO) == 1; }

void stage(std::string_view name, std::uint64_t total) { start(name, total, true); }

void step(std::string_view name) { start(name, 0, false); }

void advance(std::uint64_t n) {
  State& s = state();
  if (!s.enabled) return;
  s.done += n;
  s.since_check += n;
  // Checking the clock only every 1024 items keeps the per-resource cost negligible.
  if (s.since_check < 1024) return;
  // Restarts even if the line is not redrawn, so the next look at the clock is again at least 1024
  // items away.
  s.since_check = 0;
  if (Clock::now() - s.last_draw >= kRedrawInterval) draw(s);
}

void transferred(std::uint64_t bytes) {
  State& s = state();
  if (!s.enabled) return;
  s.transfers = true;
  ++s.done;
  s.bytes += bytes;
  if (Clock::now() - s.last_draw >= kRedrawInterval) draw(s);
}

void clear() {
  State& s = state();
  // Without a drawn line there is nothing to erase. The counters stay, so a later update can bring
  // the line back.
  if (!s.enabled || !s.shown) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  s.shown = false;
}

}  // namespace wendlecrow::tools::progress
