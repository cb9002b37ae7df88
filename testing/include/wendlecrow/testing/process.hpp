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
};

// Runs `argv` (argv[0] is the executable path) with the current environment, changed by
// `env`: a value sets the variable, nullopt removes it. Standard input is /dev/null.
ProcessResult run_process(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

}  // namespace wendlecrow::testing
