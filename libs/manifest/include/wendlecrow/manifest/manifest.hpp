// The version-1 manifest: one JSON document listing every resource by shard key, and the records
// it is made of. The JSON layout rules here are shared with the version-2 manifest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wendlecrow/common/expected.hpp"

namespace wendlecrow::manifest {

using wendlecrow::expected;
using wendlecrow::unexpected;

// One resource's shard in the flat layout.
struct ShardEntry {
  std::string sha256;  // full digest text
  std::uint64_t size = 0;
  std::string url;  // "shards/<sha256>.bin"
  bool operator==(const ShardEntry&) const = default;
};

// The boot pack as stored on disk, and the shard keys of the resources it holds.
struct BootPack {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> covers;
  bool operator==(const BootPack&) const = default;
};

// The iterations of the DAT inputs (all 0 for an archive input).
struct ManifestSource {
  std::uint32_t portal_dat_iteration = 0;
  std::uint32_t cell_dat_iteration = 0;
  std::uint32_t local_dat_iteration = 0;
  bool operator==(const ManifestSource&) const = default;
};

struct Manifest {
  std::uint32_t version = 1;
  std::string generated_at;
  ManifestSource source;
  BootPack boot_pack;
  std::map<std::string, ShardEntry> shards;  // by shard key, byte-wise ascending
};

// The manifest as JSON: members in declaration order, two-space indentation, "{}" and "[]" for
// empty objects and lists, no trailing newline. Fails only on text that is not valid UTF-8, with
// the encoder's error text.
expected<std::string, std::string> encode_manifest(const Manifest& manifest);

}  // namespace wendlecrow::manifest
