// The checks of `packsplit verify`, for the commands that must check a tree before using it.
#pragma once

#include <cstdint>
#include <string>

#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"

namespace wendlecrow::tools {

struct VerifyReport {
  std::uint64_t resources = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t problems = 0;
};

// Checks `tree` (as load_tree read it from `source`) the way a client relies on it; each problem
// is one line "path: what is wrong" on standard output, in verify's fixed order.
VerifyReport verify_tree(manifest::TreeSource& source, manifest::BakedTree tree);

// "1 problem", "0 problems", "2 problems": the count as verify's summary and publish's refusal
// of a SOURCE print it.
std::string problem_count(std::uint64_t problems);

}  // namespace wendlecrow::tools
