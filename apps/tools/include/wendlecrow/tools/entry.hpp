// The program's front door: parse, print the starting line, bake, print the summary or the error.
#pragma once

#include <string>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/options.hpp"

namespace wendlecrow::tools {

// "packsplit: done — manifest v{}, {} unique shards, {} boot covers, manifest.json at {}".
std::string summary_line(const BakeOutput& output, const PacksplitOptions& options);

// The entry function: returns the process exit status.
int run(int argc, const char* const* argv);

}  // namespace wendlecrow::tools
