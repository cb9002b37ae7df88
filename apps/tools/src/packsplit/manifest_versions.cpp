/*
 * Carries one bake's shard result through the stages of either version: written, counted, turned
 * into the paths prune keeps, then encoded into a manifest. Version 1 keeps its entries whole
 * until `encode_manifest` moves them into the record. Version 2 gives its entry map away in
 * `write_namespace_files`, so `produced_paths` has to be called before that, and its manifest gets
 * the namespace labels that stage returns in place of entries. Errors pass up to the caller as
 * `ToolError`.
 */
#include "manifest_versions.hpp"

#include <fmt/format.h>

#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/tools/packsplit/catalogs.hpp"
#include "wendlecrow/tools/packsplit/links.hpp"

namespace wendlecrow::tools {

// --- version 1 ---

expected<ManifestV1Policy::Shards, ToolError> ManifestV1Policy::write_shards(
    const ResourceBundle& bundle, OutputTree& tree, std::size_t jobs) {
  // The `tools::` qualifier is needed: a bare `write_shards` would find this member first and call
  // itself without end.
  return tools::write_shards(bundle, tree, jobs);
}

std::uint64_t ManifestV1Policy::shard_count(const Shards& shards) { return shards.size(); }

ProducedPaths ManifestV1Policy::produced_paths(const Shards& shards) {
  ProducedPaths paths;
  // Paths follow the content, so two keys with the same sha256 name one file.
  for (const auto& [key, entry] : shards) paths.insert(manifest::flat_shard_path(entry.sha256));
  return paths;
}

expected<std::vector<std::string>, ToolError> ManifestV1Policy::write_namespace_files(Shards&,
                                                                                      OutputTree&,
                                                                                      std::size_t) {
  return std::vector<std::string>();
}

// Takes over the entry map. The frame's `packs` and `directory` and the namespace list have no
// place in this record and are dropped.
expected<std::string, ToolError> ManifestV1Policy::encode_manifest(Shards&& shards,
                                                                   ManifestFrame frame,
                                                                   std::vector<std::string>) {
  manifest::Manifest record;
  record.generated_at = std::move(frame.generated_at);
  record.source = frame.source;
  record.boot_pack = std::move(frame.boot_pack);
  record.shards = std::move(shards);
  auto json = manifest::encode_manifest(record);
  if (!json) return validation_error(fmt::format("serialize manifest: {}", json.error()));
  return std::move(*json);
}

// --- version 2 ---

expected<ManifestV2Policy::Shards, ToolError> ManifestV2Policy::write_shards(
    const ResourceBundle& bundle, OutputTree& tree, std::size_t jobs) {
  return write_shards_v2(bundle, tree, jobs);
}

// Reads a stored count, not the entry map, so the answer does not depend on whether
// `write_namespace_files` has already moved the entries out.
std::uint64_t ManifestV2Policy::shard_count(const Shards& shards) { return shards.unique_count; }

ProducedPaths ManifestV2Policy::produced_paths(const Shards& shards) {
  ProducedPaths paths;
  for (const auto& [label, list] : shards.entries) {
    paths.insert(manifest::catalog_path(label));
    for (const auto& entry : list) {
      // A digest listed under two file ids gives the same shard path twice but two different link
      // paths.
      paths.insert(manifest::prefixed_shard_path(entry.digest));
      paths.insert(manifest::link_path(label, entry.file_id));
    }
  }
  return paths;
}

expected<std::vector<std::string>, ToolError> ManifestV2Policy::write_namespace_files(
    Shards& shards, OutputTree& tree, std::size_t jobs) {
  // Links come first because they only read the entries, which the next call takes away. A
  // namespace slug that is unusable or shared also stops the stage here, before a catalog is
  // written.
  RETURN_IF_ERROR(write_convention_symlinks(shards.entries, tree, jobs));
  return write_namespace_catalogs(std::move(shards.entries), tree, jobs);
}

expected<std::string, ToolError> ManifestV2Policy::encode_manifest(
    Shards&&, ManifestFrame frame, std::vector<std::string> namespaces) {
  manifest::ManifestV2 record;
  record.boot_pack = manifest::BootPackV2::from(std::move(frame.boot_pack));
  record.packs = std::move(frame.packs);
  record.directory = std::move(frame.directory);
  record.generated_at = std::move(frame.generated_at);
  record.source = frame.source;
  record.catalog_version = 1;
  record.namespaces = std::move(namespaces);
  record.shard_url_template = manifest::SHARD_URL_TEMPLATE;
  record.catalog_url_template = manifest::CATALOG_URL_TEMPLATE;
  auto json = manifest::encode_manifest_v2(record);
  if (!json) return validation_error(fmt::format("serialize v2 manifest: {}", json.error()));
  return std::move(*json);
}

}  // namespace wendlecrow::tools
