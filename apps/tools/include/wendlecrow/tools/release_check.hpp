// The release checks of `verify --key`: the record's signature, version and expiry, then every
// file it names, both under its digest name (snapshots/<sha256>) and under its fixed name, by size
// and SHA-256; once the manifest is read, that the record names exactly the files the manifest
// makes a reader read before any shard.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "wendlecrow/manifest/ed25519.hpp"
#include "wendlecrow/manifest/release_record.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"

namespace wendlecrow::tools {

struct ReleaseCheckOptions {
  // The key the record must be signed by; without one (publish reading its own SOURCE) the
  // record is read unverified, and neither version nor expiry is checked.
  std::optional<manifest::Ed25519PublicKey> key;
  std::uint64_t min_version = 0;
  std::int64_t now = 0;  // seconds since 1970
};

struct ReleaseCheck {
  std::vector<manifest::TreeProblem> problems;      // in a fixed order: record, then file by file
  std::optional<manifest::ReleasePayload> payload;  // the record's, when it opened
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Problems of the record end the check: a file is compared only with a record that opened.
ReleaseCheck check_release(manifest::TreeSource& source, const ReleaseCheckOptions& options);

// "release.json: does not name PATH, which manifest.json lists" for each file of `tree` a reader
// needs before any shard that the record lacks, and "release.json: names PATH, which
// manifest.json does not list" for each the other way round.
std::vector<manifest::TreeProblem> check_release_coverage(const manifest::ReleasePayload& payload,
                                                          const manifest::BakedTree& tree);

// What `verify --key` checks before the tree's own checks: check_release and, only when it found
// no problem, the tree read from `source` and the record's coverage of it.
struct SignedTreeCheck {
  ReleaseCheck release;
  std::optional<manifest::BakedTree> tree;      // when the release checks passed
  std::vector<manifest::TreeProblem> coverage;  // check_release_coverage of `tree`
};
SignedTreeCheck check_signed_tree(manifest::TreeSource& source, const ReleaseCheckOptions& options);

}  // namespace wendlecrow::tools
