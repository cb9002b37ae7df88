#include "wendlecrow/tools/packsplit/input.hpp"

#include <fmt/format.h>

#include "wendlecrow/dat/archive_reader.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using dat::DatError;

ToolError dat_open_error(const std::filesystem::path& path, const DatError& error) {
  return tool_error::DatOpen{path, error.message()};
}

unexpected<ToolError> read_error(std::string_view namespace_label, std::uint32_t file_id,
                                 const DatError& error) {
  return validation_error(
      fmt::format("read {}/0x{:x}: {}", namespace_label, file_id, error.message()));
}

expected<ResourceBundle, ToolError> read_archive(const std::filesystem::path& path) {
  auto reader = dat::WcaReader::open(path);
  if (!reader) return unexpected(dat_open_error(path, reader.error()));
  ResourceBundle bundle;
  const std::uint32_t count = reader->header().entry_count;
  progress::stage("reading input", count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = reader->read_entry_at(i);
    if (!entry) return validation_error(fmt::format("WCA entry read: {}", entry.error().message()));
    if ((entry->flags & dat::WCA_FLAG_EXCLUDED_FROM_LISTINGS) != 0) continue;
    auto ns = entry->namespace_id();
    if (!ns) {
      return validation_error(fmt::format("WCA entry namespace decode: {}", ns.error().message()));
    }
    const std::string_view label = ns->as_str();
    auto bytes = reader->get_file_in_namespace(label, entry->file_id);
    if (!bytes) return read_error(label, entry->file_id, bytes.error());
    bundle.files.insert_or_assign(BundleKey{std::string(label), entry->file_id}, std::move(*bytes));
    progress::advance();
  }
  return bundle;
}

// Opens an optional container, ingests it and reports its iteration (0 when not given).
expected<std::uint32_t, ToolError> ingest_optional(const std::optional<std::filesystem::path>& path,
                                                   std::string_view namespace_label,
                                                   BundleFiles& files) {
  if (!path) return 0u;
  auto database = dat::DatDatabase::new_(*path);
  if (!database) return unexpected(dat_open_error(*path, database.error()));
  if (auto ingested = ingest_dat_into(*database, namespace_label, files); !ingested) {
    return unexpected(std::move(ingested).error());
  }
  return database->header().master_map_id;
}

}  // namespace

expected<std::vector<std::uint8_t>, DatError> BundleSource::get_file_by_key(
    dat::ResourceKey key) const {
  const auto found = files_.find(BundleKeyView{key.namespace_, key.file_id});
  if (found == files_.end()) {
    return unexpected(DatError::other(
        fmt::format("BundleSource: missing {}:0x{:08X}", key.namespace_, key.file_id)));
  }
  return found->second;
}

expected<void, ToolError> ingest_dat_into(const dat::DatDatabase& database,
                                          std::string_view namespace_label, BundleFiles& files) {
  progress::stage(fmt::format("reading {}", namespace_label), database.files().size());
  for (const auto& [file_id, record] : database.files()) {
    auto bytes = database.get_file(file_id);
    if (!bytes) return read_error(namespace_label, file_id, bytes.error());
    files.insert_or_assign(BundleKey{std::string(namespace_label), file_id}, std::move(*bytes));
    progress::advance();
  }
  return {};
}

expected<ResourceBundle, ToolError> read_from_canonical_dats(const PacksplitOptions& options) {
  const std::filesystem::path& portal_path = *options.eor_portal;
  auto portal = dat::DatDatabase::new_(portal_path);
  if (!portal) return unexpected(dat_open_error(portal_path, portal.error()));
  ResourceBundle bundle;
  bundle.portal_iteration = portal->header().master_map_id;
  if (auto ingested = ingest_dat_into(*portal, PORTAL_NAMESPACE, bundle.files); !ingested) {
    return unexpected(std::move(ingested).error());
  }
  auto cell = ingest_optional(options.eor_cell, CELL_NAMESPACE, bundle.files);
  if (!cell) return unexpected(std::move(cell).error());
  bundle.cell_iteration = *cell;
  auto local = ingest_optional(options.eor_local, LOCAL_NAMESPACE, bundle.files);
  if (!local) return unexpected(std::move(local).error());
  bundle.local_iteration = *local;
  return bundle;
}

expected<ResourceBundle, ToolError> read_input_bundle(const PacksplitOptions& options) {
  if (options.input) return read_archive(*options.input);
  if (!options.eor_portal) return validation_error("--eor-portal or --input required");
  return read_from_canonical_dats(options);
}

}  // namespace wendlecrow::tools
