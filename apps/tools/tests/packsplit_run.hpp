// Test support: the built packsplit run as a child process at a fixed SOURCE_DATE_EPOCH, so that
// bakes made by different tests (and runs) are byte-identical.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/process.hpp"

namespace wendlecrow::tools::test {

// 2024-03-10T07:05:00Z.
inline constexpr const char* kEpoch = "1710054300";

// Runs packsplit with `args` and SOURCE_DATE_EPOCH set to kEpoch.
inline testing::ProcessResult packsplit_at_epoch(std::vector<std::string> args) {
  args.insert(args.begin(), testing::packsplit_exe());
  return testing::run_process(args, {{"SOURCE_DATE_EPOCH", kEpoch}});
}

}  // namespace wendlecrow::tools::test
