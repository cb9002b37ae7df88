// What one bake is asked to do (PacksplitOptions) and what it reports back (BakeOutput).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "wendlecrow/manifest/manifest.hpp"
#include "wendlecrow/manifest/v2.hpp"

namespace wendlecrow::tools {

struct PacksplitOptions {
  std::filesystem::path output;
  std::optional<std::filesystem::path> input;
  std::optional<std::filesystem::path> eor_portal;
  std::optional<std::filesystem::path> eor_cell;
  std::optional<std::filesystem::path> eor_local;
  std::uint32_t boot_landblock = 0xA9B4;
  std::uint32_t manifest_version = 2;
  // Fixed time stamp for reproducible bakes (seconds since 1970), taken from SOURCE_DATE_EPOCH.
  std::optional<std::int64_t> source_date_epoch;
  // Worker threads of the bake; 1 is the sequential bake.
  std::size_t jobs = 1;
};

struct BakeOutputV2 {
  manifest::ManifestV2 manifest;
  std::uint64_t bundle_entries = 0;
  std::uint64_t unique_shards = 0;
  std::uint64_t namespace_count = 0;
  std::uint64_t boot_covers = 0;
};

using BakeOutput = std::variant<manifest::Manifest, BakeOutputV2>;

}  // namespace wendlecrow::tools
