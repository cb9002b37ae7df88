// The checks of `packsplit verify`, for the commands that must check a tree before using it.
#pragma once

#include <cstdint>
#include <string>
#include <optional>

#include "wendlecrow/manifest/release_record.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/tools/release_check.hpp"

namespace wendlecrow::tools {

struct VerifyReport {
  std::uint64_t resources = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t problems = 0;
};

// Checks `tree` (as load_tree read it from `source`) the way a client relies on it; each problem
// is one line "path: what is wrong" on standard output, in verify's fixed order.
VerifyReport verify_tree(manifest::TreeSource& source, const manifest::BakedTree& tree);

struct SignedVerifyReport {
  VerifyReport report;
  std::optional<manifest::ReleasePayload> record;  // when every release check passed
  std::optional<manifest::BakedTree> tree;         // when the tree was read
};

// verify --key: the release checks (release_check.hpp) with their problem lines; only when they
// all pass, the tree is read, the record's coverage of it checked and verify_tree run.
SignedVerifyReport verify_signed(manifest::TreeSource& source, const ReleaseCheckOptions& options);

// "1 problem", "0 problems", "2 problems": the count as verify's summary and publish's refusal
// of a SOURCE print it.
std::string problem_count(std::uint64_t problems);

}  // namespace wendlecrow::tools
