// What one bake is asked to do (PacksplitOptions) and what it reports back (BakeOutput, with
// PruneReport).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace wendlecrow::tools {

struct PacksplitOptions {
  std::filesystem::path output;
  std::optional<std::filesystem::path> input;
  std::optional<std::filesystem::path> eor_portal;
  std::optional<std::filesystem::path> eor_cell;
  std::optional<std::filesystem::path> eor_local;
  std::uint32_t boot_landblock = 0xA9B4;
  std::uint32_t manifest_version = 2;
  // After a successful bake, remove what earlier bakes left that this one does not use.
  bool prune = false;
  // Fixed time stamp for reproducible bakes (seconds since 1970), taken from SOURCE_DATE_EPOCH.
  std::optional<std::int64_t> source_date_epoch;
  // Also write area packs and their index (version 2 only).
  bool packs = false;
  // Also write the paged directory and name its root in manifest.json (version 2 only).
  bool directory = false;
  // Worker threads of the bake; 1 is the sequential bake.
  std::size_t jobs = 1;
  // Sign the release with the Ed25519 private key in this file (release.json and snapshots/).
  std::optional<std::filesystem::path> sign_key;
  // The signed release's version; unset: the previous record's + 1, or 1.
  std::optional<std::uint64_t> release_version;
  // The signed record expires this many seconds after the bake; unset: never.
  std::optional<std::int64_t> expires_after;
};

// What `--prune` removed, for the summary's prune line.
struct PruneReport {
  std::uint64_t files = 0;  // files and links removed
  std::uint64_t bytes = 0;  // their sizes as the file system reports them
};

// What a bake reports for its summary line.
struct BakeOutput {
  std::uint32_t manifest_version = 0;
  std::uint64_t unique_shards = 0;    // distinct contents (v2); entries the manifest lists (v1)
  std::uint64_t boot_covers = 0;      // resources the boot pack holds
  std::optional<PruneReport> pruned;  // present when the bake was asked to prune
};

}  // namespace wendlecrow::tools
