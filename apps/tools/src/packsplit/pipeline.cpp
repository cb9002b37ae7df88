#include "wendlecrow/tools/packsplit/pipeline.hpp"

#include <fmt/format.h>

#include <optional>

#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/tools/packsplit/boot.hpp"
#include "wendlecrow/tools/packsplit/catalogs.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"
#include "wendlecrow/tools/packsplit/links.hpp"
#include "wendlecrow/tools/packsplit/output_dir.hpp"
#include "wendlecrow/tools/packsplit/prune.hpp"
#include "wendlecrow/tools/packsplit/release.hpp"
#include "wendlecrow/tools/packsplit/shards.hpp"

namespace wendlecrow::tools {
namespace {

std::string generated_at(const PacksplitOptions& options) {
  return common::format_iso_8601(options.source_date_epoch ? *options.source_date_epoch
                                                           : common::unix_seconds_now());
}

manifest::ManifestSource source_of(const ResourceBundle& bundle) {
  return {bundle.portal_iteration, bundle.cell_iteration, bundle.local_iteration};
}

// What the shard stage produced, in the form of the manifest version being baked.
using Sharded = std::variant<std::map<std::string, manifest::ShardEntry>, ShardsV2>;

expected<Sharded, ToolError> write_shards_for(std::uint32_t version, const ResourceBundle& bundle,
                                              OutputTree& tree, std::size_t jobs) {
  if (version == 1) {
    ASSIGN_OR_RETURN(auto flat, write_shards(bundle, tree, jobs));
    return Sharded(std::move(flat));
  }
  ASSIGN_OR_RETURN(auto prefixed, write_shards_v2(bundle, tree, jobs));
  return Sharded(std::move(prefixed));
}

// The files prune keeps: every path the stages produced, named by the same functions that named
// them when they were written.
ProducedPaths produced_paths(const Sharded& sharded) {
  ProducedPaths paths;
  if (const auto* flat = std::get_if<0>(&sharded)) {
    for (const auto& [key, entry] : *flat) paths.insert(manifest::flat_shard_path(entry.sha256));
    return paths;
  }
  for (const auto& [label, list] : std::get<ShardsV2>(sharded).entries) {
    paths.insert(manifest::catalog_path(label));
    for (const auto& entry : list) {
      paths.insert(manifest::prefixed_shard_path(entry.digest));
      paths.insert(manifest::link_path(label, entry.file_id));
    }
  }
  return paths;
}

// The links and catalogs of version 2; nothing for version 1. Consumes the entry map.
expected<std::vector<std::string>, ToolError> write_namespace_files(Sharded& sharded,
                                                                    OutputTree& tree,
                                                                    std::size_t jobs) {
  auto* v2 = std::get_if<ShardsV2>(&sharded);
  if (v2 == nullptr) return std::vector<std::string>();
  RETURN_IF_ERROR(write_convention_symlinks(v2->entries, tree, jobs));
  return write_namespace_catalogs(std::move(v2->entries), tree, jobs);
}

// The manifest record of the version being baked, and its encoding.
struct EncodedManifest {
  std::string json;
  std::uint64_t unique_shards = 0;  // as the summary line reports them
};

expected<std::string, ToolError> encode(const manifest::Manifest& record) {
  auto json = manifest::encode_manifest(record);
  if (!json) return validation_error(fmt::format("serialize manifest: {}", json.error()));
  return std::move(*json);
}

expected<std::string, ToolError> encode(const manifest::ManifestV2& record) {
  auto json = manifest::encode_manifest_v2(record);
  if (!json) return validation_error(fmt::format("serialize v2 manifest: {}", json.error()));
  return std::move(*json);
}

expected<std::string, ToolError> make_manifest(Sharded&& sharded, manifest::BootPack boot_pack,
                                               std::vector<std::string> namespaces,
                                               std::string stamp, manifest::ManifestSource source) {
  if (auto* flat = std::get_if<0>(&sharded)) {
    manifest::Manifest record;
    record.generated_at = std::move(stamp);
    record.source = source;
    record.boot_pack = std::move(boot_pack);
    record.shards = std::move(*flat);
    return encode(record);
  }
  manifest::ManifestV2 record;
  record.boot_pack = manifest::BootPackV2::from(std::move(boot_pack));
  record.generated_at = std::move(stamp);
  record.source = source;
  record.catalog_version = 1;
  record.namespaces = std::move(namespaces);
  record.shard_url_template = manifest::SHARD_URL_TEMPLATE;
  record.catalog_url_template = manifest::CATALOG_URL_TEMPLATE;
  return encode(record);
}

expected<void, ToolError> write_manifest(OutputTree& tree, const std::string& json) {
  const std::filesystem::path path = tree.path(manifest::MANIFEST_PATH);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  auto written = tree.write_file(path, std::span(bytes, json.size()));
  if (!written) return io_failure("write", path, written.error().error);
  return {};
}

expected<std::optional<PruneReport>, ToolError> prune_if_asked(const PacksplitOptions& options,
                                                               const OutputTree& tree,
                                                               const ProducedPaths& produced) {
  if (!options.prune) return std::optional<PruneReport>();
  ASSIGN_OR_RETURN(const PruneReport report, prune_output(tree.root(), produced));
  return std::optional<PruneReport>(report);
}

// The summary's count of shards: distinct contents for version 2; for version 1, as it has
// always been reported, the number of entries its manifest lists.
std::uint64_t shard_count(const Sharded& sharded) {
  if (const auto* flat = std::get_if<0>(&sharded)) return flat->size();
  return std::get<ShardsV2>(sharded).unique_count;
}

}  // namespace

// The stages in order; the version decides the shard layout, whether links and catalogs are
// written and which manifest is encoded. The bundle's bytes are released after the boot pack:
// the later stages need only its counts and iterations, so the manifest's encoding never
// coexists with the whole bundle in memory.
expected<BakeOutput, ToolError> bake(const PacksplitOptions& options, std::uint32_t version) {
  ASSIGN_OR_RETURN(auto held, HeldOutputDir::hold(options.output));
  OutputTree& tree = held.tree();
  ASSIGN_OR_RETURN(auto bundle, read_input_bundle(options));
  ASSIGN_OR_RETURN(auto sharded, write_shards_for(version, bundle, tree, options.jobs));
  ASSIGN_OR_RETURN(auto boot_pack, write_boot_pack(bundle, options.boot_landblock, tree));
  bundle.release();
  const BakeOutput counts{version, shard_count(sharded), boot_pack.covers.size(), std::nullopt};
  // Taken before the catalog writer consumes the entries, and only when pruning needs it.
  const ProducedPaths produced = options.prune ? produced_paths(sharded) : ProducedPaths();
  ASSIGN_OR_RETURN(auto namespaces, write_namespace_files(sharded, tree, options.jobs));
  ASSIGN_OR_RETURN(const auto json,
                   make_manifest(std::move(sharded), std::move(boot_pack), std::move(namespaces),
                                 generated_at(options), source_of(bundle)));
  RETURN_IF_ERROR(write_manifest(tree, json));
  RETURN_IF_ERROR(write_release(options, tree));
  ASSIGN_OR_RETURN(auto pruned, prune_if_asked(options, tree, produced));
  return BakeOutput{counts.manifest_version, counts.unique_shards, counts.boot_covers, pruned};
}

expected<BakeOutput, ToolError> shard_bundle(const PacksplitOptions& options) {
  return bake(options, 1);
}

expected<BakeOutput, ToolError> shard_bundle_v2(const PacksplitOptions& options) {
  return bake(options, 2);
}

}  // namespace wendlecrow::tools
