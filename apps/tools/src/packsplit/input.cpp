/*
 * Fills a ResourceBundle from one WCA archive, or from a portal dat with optional cell and local
 * dats, and hands its files back by key. read_input_bundle picks the route. On either one, worker
 * threads fetch resources and copy them into bundle.storage, and a second callback inserts the
 * resulting spans into bundle.files in index order. Those spans refer to the storage, so the two
 * have to stay together. A failure ends the read, and the caller gets the error instead of a
 * partial bundle.
 */
#include "wendlecrow/tools/packsplit/input.hpp"

#include <fmt/format.h>

#include "wendlecrow/common/parallel.hpp"
#include "wendlecrow/dat/archive_reader.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using dat::DatError;

ToolError dat_open_error(const std::filesystem::path& path, const DatError& error) {
  return tool_error::DatOpen{path, error.message()};
}

// The id is printed in hex without padding, so file 26 of namespace x gives "read x/0x1a: " and
// then the dat error's message.
unexpected<ToolError> read_error(std::string_view namespace_label, std::uint32_t file_id,
                                 const DatError& error) {
  return validation_error(
      fmt::format("read {}/0x{:x}: {}", namespace_label, file_id, error.message()));
}

// One archive entry as the read stage sees it: its key and its bytes, already in the bundle's
// storage, or nothing for an entry excluded from listings.
struct ArchiveResource {
  std::string label;
  std::uint32_t file_id = 0;
  std::span<const std::uint8_t> bytes;
};

expected<std::optional<ArchiveResource>, ToolError> read_archive_entry(const dat::WcaReader& reader,
                                                                       std::uint32_t index,
                                                                       common::ByteArena& storage) {
  auto entry = reader.read_entry_at(index);
  if (!entry) return validation_error(fmt::format("WCA entry read: {}", entry.error().message()));
  // Tested before the namespace is decoded, so an excluded entry whose namespace would not decode
  // is skipped instead of failing the whole read.
  if ((entry->flags & dat::WCA_FLAG_EXCLUDED_FROM_LISTINGS) != 0) return std::nullopt;
  auto ns = entry->namespace_id();
  if (!ns) {
    return validation_error(fmt::format("WCA entry namespace decode: {}", ns.error().message()));
  }
  const std::string_view label = ns->as_str();
  auto bytes = reader.get_file_in_namespace(label, entry->file_id);
  if (!bytes) return read_error(label, entry->file_id, bytes.error());
  // The fetched bytes and the decoded namespace are local to this call, so the span has to come
  // from the arena and the label has to be an owned string.
  return ArchiveResource{std::string(label), entry->file_id, storage.copy(*bytes)};
}

// Entries are read, decompressed and stored on `jobs` threads and inserted in index order.
expected<ResourceBundle, ToolError> read_archive(const std::filesystem::path& path,
                                                 std::size_t jobs) {
  auto reader = dat::WcaReader::open(path);
  if (!reader) return unexpected(dat_open_error(path, reader.error()));
  ResourceBundle bundle;
  const std::uint32_t count = reader->header().entry_count;
  progress::stage("reading input", count);
  RETURN_IF_ERROR(common::for_each_ordered(
      jobs, count,
      [&](std::size_t i) {
        // The index stays below the 32-bit entry count, so the cast loses nothing. The workers
        // share bundle.storage, so its copy has to accept concurrent calls.
        return read_archive_entry(*reader, static_cast<std::uint32_t>(i), bundle.storage);
      },
      [&](std::size_t, std::optional<ArchiveResource>&& resource) -> expected<void, ToolError> {
        if (!resource) return {};
        // If two entries carry the same label and id, the one with the higher index wins.
        // Insertion follows index order, so that outcome does not vary with the number of jobs.
        bundle.files.insert_or_assign(BundleKey{std::move(resource->label), resource->file_id},
                                      resource->bytes);
        progress::advance();
        return {};
      }));
  return bundle;
}

// Opens an optional container, ingests it and reports its iteration (0 when not given).
expected<std::uint32_t, ToolError> ingest_optional(const std::optional<std::filesystem::path>& path,
                                                   std::string_view namespace_label,
                                                   ResourceBundle& bundle, std::size_t jobs) {
  if (!path) return 0u;
  auto database = dat::DatDatabase::new_(*path);
  if (!database) return unexpected(dat_open_error(*path, database.error()));
  RETURN_IF_ERROR(ingest_dat_into(*database, namespace_label, bundle, jobs));
  return database->header().master_map_id;
}

}  // namespace

// The caller gets a vector of its own, independent of the bundle's storage. An empty resource
// gives an empty vector, while a missing key is an error that shows the id padded to eight digits,
// such as 0x0000001A for 26.
expected<std::vector<std::uint8_t>, DatError> BundleSource::get_file_by_key(
    dat::ResourceKey key) const {
  const auto found = files_.find(BundleKeyView{key.namespace_, key.file_id});
  if (found == files_.end()) {
    return unexpected(DatError::other(
        fmt::format("BundleSource: missing {}:0x{:08X}", key.namespace_, key.file_id)));
  }
  return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
}

expected<void, ToolError> ingest_dat_into(const dat::DatDatabase& database,
                                          std::string_view namespace_label, ResourceBundle& bundle,
                                          std::size_t jobs) {
  progress::stage(fmt::format("reading {}", namespace_label), database.files().size());
  // The directory's own order, fixed once, so that every job count meets failures in it.
  std::vector<std::uint32_t> ids;
  ids.reserve(database.files().size());
  for (const auto& [file_id, record] : database.files()) ids.push_back(file_id);
  return common::for_each_ordered(
      jobs, ids.size(),
      [&](std::size_t i) -> expected<std::span<const std::uint8_t>, ToolError> {
        // The id list is complete before the workers start and is only read from then on, so
        // indexing it needs no lock.
        auto bytes = database.get_file(ids[i]);
        if (!bytes) return read_error(namespace_label, ids[i], bytes.error());
        return bundle.storage.copy(*bytes);
      },
      [&](std::size_t i, std::span<const std::uint8_t>&& bytes) -> expected<void, ToolError> {
        // Files inserted before a failing one may remain in the bundle, so a caller that gets an
        // error has to discard it.
        bundle.files.insert_or_assign(BundleKey{std::string(namespace_label), ids[i]}, bytes);
        progress::advance();
        return {};
      });
}

// Requires options.eor_portal to be set, which read_input_bundle tests before calling. The portal
// is read in full before the cell dat is opened, and the cell dat before the local one, so the
// first failure in that order is the one reported.
expected<ResourceBundle, ToolError> read_from_canonical_dats(const PacksplitOptions& options) {
  const std::filesystem::path& portal_path = *options.eor_portal;
  auto portal = dat::DatDatabase::new_(portal_path);
  if (!portal) return unexpected(dat_open_error(portal_path, portal.error()));
  ResourceBundle bundle;
  bundle.portal_iteration = portal->header().master_map_id;
  RETURN_IF_ERROR(ingest_dat_into(*portal, PORTAL_NAMESPACE, bundle, options.jobs));
  ASSIGN_OR_RETURN(auto cell,
                   ingest_optional(options.eor_cell, CELL_NAMESPACE, bundle, options.jobs));
  bundle.cell_iteration = cell;
  ASSIGN_OR_RETURN(auto local,
                   ingest_optional(options.eor_local, LOCAL_NAMESPACE, bundle, options.jobs));
  bundle.local_iteration = local;
  return bundle;
}

// An archive takes precedence: when options.input is set, the dat options are not consulted, and
// the iteration fields of the bundle are not filled from any header.
expected<ResourceBundle, ToolError> read_input_bundle(const PacksplitOptions& options) {
  if (options.input) return read_archive(*options.input, options.jobs);
  if (!options.eor_portal) return validation_error("--eor-portal or --input required");
  return read_from_canonical_dats(options);
}

}  // namespace wendlecrow::tools
