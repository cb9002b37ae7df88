// The version-2 manifest: a small JSON document pointing at per-namespace binary catalogs and the
// prefixed shard layout, and the records it is made of.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendlecrow/manifest/directory.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/manifest.hpp"
#include "wendlecrow/manifest/pack_index.hpp"

namespace wendlecrow::manifest {

// One resource in a namespace catalog: its id, the first 16 bytes of its SHA-256, its size.
struct CatalogEntry {
  std::uint32_t file_id = 0;
  ShardDigest digest{};
  std::uint64_t size = 0;
  bool operator==(const CatalogEntry&) const = default;
};

// BootPack without the list of covered shard keys.
struct BootPackV2 {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;

  static BootPackV2 from(BootPack boot_pack) {
    return {std::move(boot_pack.url), boot_pack.size, std::move(boot_pack.sha256)};
  }
  bool operator==(const BootPackV2&) const = default;
};

struct ManifestV2 {
  std::uint32_t version = 2;
  std::string generated_at;
  ManifestSource source;
  BootPackV2 boot_pack;
  std::uint32_t catalog_version = 1;
  std::vector<std::string> namespaces;  // labels with a catalog, byte-wise ascending
  std::string shard_url_template;
  std::optional<std::string> catalog_url_template;  // null in the JSON when absent
  std::optional<PackIndexRef> packs;  // bakes with packs only; the member is left out otherwise
  // Bakes with a directory only; the member is left out otherwise.
  std::optional<DirectoryRef> directory;
};

// The manifest as JSON, with the same layout rules as `encode_manifest`.
expected<std::string, std::string> encode_manifest_v2(const ManifestV2& manifest);

}  // namespace wendlecrow::manifest
