// What the manifest version decides in a bake, as one policy type per version; the pipeline runs
// the same stages for both and asks its policy at each step that differs:
// - the shard layout (`write_shards`) and the form its result takes (`Shards`);
// - the count the summary line reports (`shard_count`);
// - the paths prune keeps (`produced_paths`), named by the layout module's functions;
// - the files written beside the shards (`write_namespace_files`: links and catalogs, or none);
// - the manifest record and its encoding (`encode_manifest`);
// - whether a bake writes packs and a tree names a pack index (`SUPPORTS_PACKS`), which the
//   command line, the pipeline and the reading of an earlier bake's packs ask through
//   `supports_packs`;
// - whether a bake writes the paged directory and a tree names its root (`SUPPORTS_DIRECTORY`),
//   asked the same way through `supports_directory`.
// A third version is one more policy and one more case in `with_policy`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wendlecrow/manifest/directory.hpp"
#include "wendlecrow/manifest/manifest.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"
#include "wendlecrow/tools/packsplit/output_tree.hpp"
#include "wendlecrow/tools/packsplit/prune.hpp"
#include "wendlecrow/tools/packsplit/shards.hpp"

namespace wendlecrow::tools {

// The parts of a manifest that do not come from the shard stage.
struct ManifestFrame {
  manifest::BootPack boot_pack;
  std::string generated_at;
  manifest::ManifestSource source;
  std::optional<manifest::PackIndexRef> packs;      // a bake with packs (version 2 only)
  std::optional<manifest::DirectoryRef> directory;  // a bake with the directory (version 2 only)
};

// Version 1: flat shards and one manifest.json listing every resource.
struct ManifestV1Policy {
  static constexpr std::uint32_t VERSION = 1;
  // The flat shards are read through manifest.json alone, with no catalog to name packs.
  static constexpr bool SUPPORTS_PACKS = false;
  // Nor a directory: its root is named by a member of the version-2 manifest.
  static constexpr bool SUPPORTS_DIRECTORY = false;
  using Shards = std::map<std::string, manifest::ShardEntry>;

  static expected<Shards, ToolError> write_shards(const ResourceBundle& bundle, OutputTree& tree,
                                                  std::size_t jobs);
  // The number of entries the manifest lists, as version 1 has always reported it.
  static std::uint64_t shard_count(const Shards& shards);
  static ProducedPaths produced_paths(const Shards& shards);
  // None: version 1 writes no namespace files.
  static expected<std::vector<std::string>, ToolError> write_namespace_files(Shards& shards,
                                                                             OutputTree& tree,
                                                                             std::size_t jobs);
  static expected<std::string, ToolError> encode_manifest(Shards&& shards, ManifestFrame frame,
                                                          std::vector<std::string> namespaces);
};

// Version 2: prefixed shards, convention links, namespace catalogs and a small manifest.json.
struct ManifestV2Policy {
  static constexpr std::uint32_t VERSION = 2;
  // Packs are read through the catalogs.
  static constexpr bool SUPPORTS_PACKS = true;
  static constexpr bool SUPPORTS_DIRECTORY = true;
  using Shards = ShardsV2;

  static expected<Shards, ToolError> write_shards(const ResourceBundle& bundle, OutputTree& tree,
                                                  std::size_t jobs);
  // Distinct contents, i.e. shard files.
  static std::uint64_t shard_count(const Shards& shards);
  static ProducedPaths produced_paths(const Shards& shards);
  // The links and the catalogs; consumes the entry map and returns the namespace labels.
  static expected<std::vector<std::string>, ToolError> write_namespace_files(Shards& shards,
                                                                             OutputTree& tree,
                                                                             std::size_t jobs);
  static expected<std::string, ToolError> encode_manifest(Shards&& shards, ManifestFrame frame,
                                                          std::vector<std::string> namespaces);
};

// Calls `ask` with the policy of `version` (an empty value of its type) and returns its answer,
// or std::nullopt for a version this build does not bake: the one place that maps version numbers
// to policies.
template <class Ask>
auto with_policy(std::uint32_t version, Ask&& ask)
    -> std::optional<decltype(ask(ManifestV2Policy{}))> {
  switch (version) {
    case ManifestV1Policy::VERSION:
      return ask(ManifestV1Policy{});
    case ManifestV2Policy::VERSION:
      return ask(ManifestV2Policy{});
    default:
      return std::nullopt;
  }
}

// Whether `version` has packs; std::nullopt for a version this build does not bake, which the
// pipeline's dispatch reports.
inline std::optional<bool> supports_packs(std::uint32_t version) {
  return with_policy(version, []<class Version>(Version) { return Version::SUPPORTS_PACKS; });
}

// Whether `version` has the paged directory; std::nullopt as for `supports_packs`.
inline std::optional<bool> supports_directory(std::uint32_t version) {
  return with_policy(version, []<class Version>(Version) { return Version::SUPPORTS_DIRECTORY; });
}

}  // namespace wendlecrow::tools
