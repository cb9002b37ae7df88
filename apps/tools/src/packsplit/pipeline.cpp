#include "wendlecrow/tools/packsplit/pipeline.hpp"

#include <fmt/format.h>

#include <optional>

#include "manifest_versions.hpp"
#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/tools/packsplit/boot.hpp"
#include "wendlecrow/tools/packsplit/directory.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"
#include "wendlecrow/tools/packsplit/output_dir.hpp"
#include "wendlecrow/tools/packsplit/pack_order.hpp"
#include "wendlecrow/tools/packsplit/packs.hpp"
#include "wendlecrow/tools/packsplit/prune.hpp"
#include "wendlecrow/tools/packsplit/release.hpp"

namespace wendlecrow::tools {
namespace {

std::string generated_at(const PacksplitOptions& options) {
  return options.source_date_epoch ? common::format_iso_8601(*options.source_date_epoch)
                                   : common::iso_8601_now();
}

manifest::ManifestSource source_of(const ResourceBundle& bundle) {
  return {bundle.portal_iteration, bundle.cell_iteration, bundle.local_iteration};
}

expected<void, ToolError> write_manifest(OutputTree& tree, const std::string& json) {
  const std::filesystem::path path = tree.path(manifest::MANIFEST_PATH);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  auto written = tree.write_file(path, std::span(bytes, json.size()));
  if (!written) return io_failure("write", path, written.error().error);
  return {};
}

expected<std::optional<PruneReport>, ToolError> prune_if_asked(
    const PacksplitOptions& options, const OutputTree& tree, const ProducedPaths& produced,
    const std::optional<ProducedPaths>& earlier_directory) {
  if (!options.prune) return std::optional<PruneReport>();
  ASSIGN_OR_RETURN(const PruneReport report,
                   prune_output(tree.root(), produced, earlier_directory));
  return std::optional<PruneReport>(report);
}

// The packs of a bake that asks for them, in a version whose policy has packs (the command line
// refuses `--packs` for any other).
template <class Version>
expected<std::optional<WrittenPacks>, ToolError> write_packs_if_asked(
    const PacksplitOptions& options, const ResourceBundle& bundle,
    const typename Version::Shards& shards, const dat::KeepSet& boot,
    const std::vector<AreaWalk>& walks, OutputTree& tree) {
  if constexpr (Version::SUPPORTS_PACKS) {
    if (options.packs) {
      ASSIGN_OR_RETURN(auto packs,
                       write_packs(bundle, shards.entries, boot, walks, tree, options.jobs));
      return std::optional<WrittenPacks>(std::move(packs));
    }
  }
  return std::optional<WrittenPacks>();
}

// The paged directory of a bake that asks for it, in a version whose policy has one (the command
// line refuses `--directory` for any other): after the packs, whose index it repeats.
template <class Version>
expected<std::optional<WrittenDirectory>, ToolError> write_directory_if_asked(
    const PacksplitOptions& options, const std::vector<AreaWalk>& walks,
    const typename Version::Shards& shards, const std::optional<WrittenPacks>& packs,
    OutputTree& tree) {
  if constexpr (Version::SUPPORTS_DIRECTORY) {
    if (options.directory) {
      const manifest::PackIndex* index = packs ? &packs->contents : nullptr;
      ASSIGN_OR_RETURN(auto directory,
                       write_directory(walks, shards.entries, index, tree, options.jobs));
      return std::optional<WrittenDirectory>(std::move(directory));
    }
  }
  return std::optional<WrittenDirectory>();
}

// The stages in order, the same for every version; `Version` (a policy of
// manifest_versions.hpp) decides the shard layout, the files beside the shards and the manifest.
// The bundle's bytes are released after the boot pack: the later stages need only its counts and
// iterations, so the manifest's encoding never coexists with the whole bundle in memory.
template <class Version>
expected<BakeOutput, ToolError> bake(const PacksplitOptions& options) {
  ASSIGN_OR_RETURN(auto held, HeldOutputDir::hold(options.output));
  OutputTree& tree = held.tree();
  // Read before this bake's manifest replaces the earlier one: prune keeps its directory.
  const std::optional<ProducedPaths> earlier_directory =
      options.prune ? earlier_directory_files(tree.root()) : std::nullopt;
  ASSIGN_OR_RETURN(auto bundle, read_input_bundle(options));
  ASSIGN_OR_RETURN(auto shards, Version::write_shards(bundle, tree, options.jobs));
  // Computed once: the boot pack holds these resources and the packs leave them out.
  const dat::KeepSet boot = compute_boot_keep_set(bundle, options.boot_landblock);
  ASSIGN_OR_RETURN(auto boot_pack, write_boot_pack(bundle, boot, tree));
  // Walked once, for the packs' order and the directory's lists.
  const std::vector<AreaWalk> walks = options.packs || options.directory
                                          ? walk_areas(bundle, options.jobs)
                                          : std::vector<AreaWalk>();
  ASSIGN_OR_RETURN(auto packs,
                   write_packs_if_asked<Version>(options, bundle, shards, boot, walks, tree));
  ASSIGN_OR_RETURN(auto directory,
                   write_directory_if_asked<Version>(options, walks, shards, packs, tree));
  bundle.release();
  BakeOutput output{Version::VERSION, Version::shard_count(shards), boot_pack.covers.size(),
                    std::nullopt};
  // Taken before the namespace files consume the entries, and only when pruning needs it.
  ProducedPaths produced = options.prune ? Version::produced_paths(shards) : ProducedPaths();
  if (packs) produced.merge(packs->paths);
  if (directory) produced.merge(directory->paths);
  ASSIGN_OR_RETURN(auto namespaces, Version::write_namespace_files(shards, tree, options.jobs));
  ManifestFrame frame{std::move(boot_pack), generated_at(options), source_of(bundle),
                      packs ? std::optional(packs->index) : std::nullopt,
                      directory ? std::optional(directory->root) : std::nullopt};
  ASSIGN_OR_RETURN(const auto json, Version::encode_manifest(std::move(shards), std::move(frame),
                                                             std::move(namespaces)));
  RETURN_IF_ERROR(write_manifest(tree, json));
  RETURN_IF_ERROR(write_release(options, tree));
  ASSIGN_OR_RETURN(output.pruned, prune_if_asked(options, tree, produced, earlier_directory));
  return output;
}

}  // namespace

expected<BakeOutput, ToolError> shard_bundle_dispatch(const PacksplitOptions& options) {
  auto baked = with_policy(options.manifest_version,
                           [&]<class Version>(Version) { return bake<Version>(options); });
  if (!baked) {
    return validation_error(fmt::format(
        "unsupported manifest version {}: this build supports 1 or 2", options.manifest_version));
  }
  return std::move(*baked);
}

}  // namespace wendlecrow::tools
