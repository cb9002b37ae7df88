// Test support: run a program as a child process and capture what it prints.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendlecrow::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // the child's peak resident memory
  double seconds = 0;    // wall time
};

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `argv` (argv[0] is the executable path) with the current environment, changed by
// `env`: a value sets the variable, nullopt removes it. Standard input is /dev/null. A child
// still running after `kill_after_seconds` is killed (status 128 + 9): a guard against hangs.
ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env = {},
                          int kill_after_seconds = 300);

// As run_process, with standard error on a pseudo-terminal in raw mode (what the child writes
// arrives unchanged in `err`): for what a program shows only on a terminal.
ProcessResult run_process_on_terminal(const std::vector<std::string>& argv,
                                      const EnvChanges& env = {}, int kill_after_seconds = 300);

}  // namespace wendlecrow::testing
