// Progress of a long bake, shown on standard error only when it is a terminal: one line per stage
// with counts, redrawn at most a few times a second, erased before the summary line. Scripts and
// CI (standard error not a terminal) see nothing of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendlecrow::tools::progress {

// Turns the display on when standard error is a terminal (called once by the entry function).
void enable_if_terminal();

// Starts a stage; `total` 0 means unknown.
void stage(std::string_view name, std::uint64_t total = 0);
// Starts a stage that counts nothing (reading a whole tree, writing one file): the line shows its
// name alone.
void step(std::string_view name);
// Counts `n` more items of the current stage (cheap: redraws are throttled).
void advance(std::uint64_t n = 1);
// Counts one more transfer of `bytes` bytes; the line then also shows bytes and rate.
void transferred(std::uint64_t bytes);
// Erases the progress line.
void clear();

}  // namespace wendlecrow::tools::progress
