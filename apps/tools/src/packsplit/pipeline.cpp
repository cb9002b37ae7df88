#include "wendlecrow/tools/packsplit/pipeline.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/tools/packsplit/boot.hpp"
#include "wendlecrow/tools/packsplit/catalogs.hpp"
#include "wendlecrow/tools/packsplit/fs.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"
#include "wendlecrow/tools/packsplit/links.hpp"
#include "wendlecrow/tools/packsplit/output_dir.hpp"
#include "wendlecrow/tools/packsplit/prune.hpp"
#include "wendlecrow/tools/packsplit/shards.hpp"

namespace wendlecrow::tools {
namespace {

using common::quoted_debug;

std::string generated_at(const PacksplitOptions& options) {
  return options.source_date_epoch ? format_iso_8601(*options.source_date_epoch) : iso_8601_now();
}

manifest::ManifestSource source_of(const ResourceBundle& bundle) {
  return {bundle.portal_iteration, bundle.cell_iteration, bundle.local_iteration};
}

// The stages after the boot pack need only the bundle's counts and iterations, so its bytes are
// released there: the manifest's encoding then never coexists with the whole bundle in memory.
void release_resources(ResourceBundle& bundle) { bundle.release(); }

// Encodes with `encode` and writes <output>/manifest.json.
template <class M, class Encode>
expected<void, ToolError> write_manifest(const M& manifest_record, Encode encode,
                                         std::string_view failure_prefix,
                                         const std::filesystem::path& output) {
  const std::filesystem::path path = output / "manifest.json";
  auto json = encode(manifest_record);
  if (!json) return validation_error(fmt::format("{}: {}", failure_prefix, json.error()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json->data());
  if (auto written = fs::write_file(path, std::span(bytes, json->size())); !written) {
    return validation_error(
        fmt::format("write {}: {}", quoted_debug(path), written.error().error.message()));
  }
  return {};
}

// The v1 layout's shard files, by the paths the manifest lists.
ProducedPaths produced_paths(const manifest::Manifest& manifest_record) {
  ProducedPaths paths;
  for (const auto& [key, entry] : manifest_record.shards) paths.insert(entry.url);
  return paths;
}

// The v2 layout's shard files, convention links and catalogs.
ProducedPaths produced_paths(const EntryMap& entries) {
  ProducedPaths paths;
  for (const auto& [label, list] : entries) {
    const std::string slug = manifest::namespace_slug(label);
    paths.insert(fmt::format("manifest/{}.bin", slug));
    for (const auto& entry : list) {
      const std::string h = hex_encode_16(entry.digest);
      paths.insert(fmt::format("shards/{}/{}.bin", h.substr(0, 2), h));
      paths.insert(fmt::format("shards/{}/0x{:08X}.bin", slug, entry.file_id));
    }
  }
  return paths;
}

template <class Produced>
expected<std::optional<PruneReport>, ToolError> prune_if_asked(const PacksplitOptions& options,
                                                               Produced produced) {
  if (!options.prune) return std::optional<PruneReport>();
  auto report = prune_output(options.output, produced());
  if (!report) return unexpected(std::move(report).error());
  return std::optional<PruneReport>(*report);
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::string format_iso_8601(std::int64_t seconds) {
  const std::int64_t t = seconds < 0 ? 0 : seconds;
  const std::int64_t hour = (t / 3600) % 24, minute = (t / 60) % 60, second = t % 60;
  std::int64_t days = t / 86400;
  std::int64_t year = 1970;
  for (;;) {
    const std::int64_t length = is_leap(year) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }
  std::array<std::int64_t, 12> months = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (is_leap(year)) months[1] = 29;
  int month = 0;
  while (month < 11 && days >= months[static_cast<std::size_t>(month)]) {
    days -= months[static_cast<std::size_t>(month)];
    ++month;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1, days + 1, hour,
                     minute, second);
}

std::string iso_8601_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return format_iso_8601(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

expected<BakeOutput, ToolError> shard_bundle(const PacksplitOptions& options) {
  const std::filesystem::path& output = options.output;
  auto held = HeldOutputDir::hold(output);
  if (!held) return unexpected(std::move(held).error());
  auto bundle = read_input_bundle(options);
  if (!bundle) return unexpected(std::move(bundle).error());
  auto shards = write_shards(*bundle, output, options.jobs);
  if (!shards) return unexpected(std::move(shards).error());
  auto boot_pack = write_boot_pack(*bundle, options.boot_landblock, output);
  if (!boot_pack) return unexpected(std::move(boot_pack).error());
  release_resources(*bundle);

  manifest::Manifest result;
  result.generated_at = generated_at(options);
  result.source = source_of(*bundle);
  result.boot_pack = std::move(*boot_pack);
  result.shards = std::move(*shards);
  if (auto written =
          write_manifest(result, manifest::encode_manifest, "serialize manifest", output);
      !written) {
    return unexpected(std::move(written).error());
  }
  auto pruned = prune_if_asked(options, [&result] { return produced_paths(result); });
  if (!pruned) return unexpected(std::move(pruned).error());
  return BakeOutput{std::move(result), *pruned};
}

expected<BakeOutput, ToolError> shard_bundle_v2(const PacksplitOptions& options) {
  const std::filesystem::path& output = options.output;
  auto held = HeldOutputDir::hold(output);
  if (!held) return unexpected(std::move(held).error());
  auto bundle = read_input_bundle(options);
  if (!bundle) return unexpected(std::move(bundle).error());
  auto shards = write_shards_v2(*bundle, output, options.jobs);
  if (!shards) return unexpected(std::move(shards).error());
  auto boot_pack = write_boot_pack(*bundle, options.boot_landblock, output);
  if (!boot_pack) return unexpected(std::move(boot_pack).error());

  BakeOutputV2 result;
  result.bundle_entries = bundle->files.size();
  release_resources(*bundle);
  result.unique_shards = shards->unique_count;
  result.boot_covers = boot_pack->covers.size();
  result.manifest.boot_pack = manifest::BootPackV2::from(std::move(*boot_pack));
  if (auto linked = write_convention_symlinks(shards->entries, output, options.jobs); !linked) {
    return unexpected(std::move(linked).error());
  }
  // Taken before the catalog writer consumes the entries, and only when pruning needs it.
  ProducedPaths produced;
  if (options.prune) produced = produced_paths(shards->entries);
  auto namespaces = write_namespace_catalogs(std::move(shards->entries), output, options.jobs);
  if (!namespaces) return unexpected(std::move(namespaces).error());

  result.namespace_count = namespaces->size();
  result.manifest.generated_at = generated_at(options);
  result.manifest.source = source_of(*bundle);
  result.manifest.catalog_version = 1;
  result.manifest.namespaces = std::move(*namespaces);
  result.manifest.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  result.manifest.catalog_url_template = "manifest/{namespace_slug}.bin";
  if (auto written = write_manifest(result.manifest, manifest::encode_manifest_v2,
                                    "serialize v2 manifest", output);
      !written) {
    return unexpected(std::move(written).error());
  }
  auto pruned = prune_if_asked(options, [&produced] { return std::move(produced); });
  if (!pruned) return unexpected(std::move(pruned).error());
  return BakeOutput{std::move(result), *pruned};
}

}  // namespace wendlecrow::tools
