// Reading a tree for the report: the recording source, the manifest's date, and the boot pack
// with its coverage of an area's walk.
#include "wendlecrow/tools/report/reading.hpp"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "wendlecrow/dat/archive_reader.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/release_record.hpp"
#include "wendlecrow/net/checksum.hpp"
#include "wendlecrow/tools/packsplit/boot_area.hpp"
#include "wendlecrow/tools/subcommands.hpp"

namespace wendlecrow::tools::report {
namespace {

using manifest::BakedTree;
using manifest::TreeResource;

// The resources the walk decodes: from the boot pack when it holds them, otherwise from the tree
// (fetched from their shards and checked against their digests).
class WalkSource {
 public:
  WalkSource(const dat::WcaReader& boot, manifest::TreeSource& source, const BakedTree& tree)
      : boot_(boot), source_(source), tree_(tree) {}

  // The boot pack is asked first, and any failure there, not just an absent key, falls through to
  // the tree. A key the tree doesn't list gives NotFound, while a listed resource whose fetch or
  // content check fails gives an error naming its shard.
  expected<std::vector<std::uint8_t>, dat::DatError> get_file_by_key(dat::ResourceKey key) const {
    auto held = boot_.get_file_in_namespace(key.namespace_, key.file_id);
    if (held) return held;
    const TreeResource* resource = find_resource(tree_, key.namespace_, key.file_id);
    if (resource == nullptr)
      return unexpected(dat::DatError(dat::dat_error::NotFound{key.file_id}));
    auto bytes = source_.fetch({resource->shard, resource->size});
    if (!bytes || !check_content(*resource, *bytes).matches()) {
      return unexpected(dat::DatError::other(resource->shard + ": unreadable"));
    }
    return std::move(*bytes);
  }

 private:
  // All three members are references, so the pack, source and tree must outlive this object.
  // walk_coverage builds it as a temporary that lasts just for the area_keep_set call.
  const dat::WcaReader& boot_;
  manifest::TreeSource& source_;
  const BakedTree& tree_;
};
static_assert(dat::ResourceSource<WalkSource>);

// The entries with the digests of their bytes, decompressed: a release that changes an entry's
// bytes changes its digest, whatever its size. An entry whose bytes cannot be read gets none.
expected<std::vector<BootEntry>, std::string> boot_entries(const dat::WcaReader& reader) {
  std::vector<BootEntry> entries;
  for (std::uint32_t i = 0; i < reader.header().entry_count; ++i) {
    auto entry = reader.read_entry_at(i);
    if (!entry) return unexpected(fmt::format("entry {}: {}", i, entry.error().message()));
    auto label = entry->namespace_id();
    if (!label) return unexpected(fmt::format("entry {}: {}", i, label.error().message()));
    // Unreadable data costs this entry its digest and nothing more, whereas an unreadable entry or
    // namespace label above abandons the whole list.
    const auto bytes = reader.read_entry_data(*entry);
    entries.push_back({std::string(label->as_str()), entry->file_id, entry->size,
                       bytes ? std::optional(manifest::sha256(*bytes)) : std::nullopt});
  }
  return entries;
}

// Groups by namespace in one pass, comparing each entry with the last group only, so it relies on
// entries of one namespace being adjacent. Namespaces A, A, B give two groups, but A, B, A would
// give three, with A split in two.
void tally_entries(BootStats& boot) {
  for (const BootEntry& entry : boot.entries) {
    boot.resources.add(entry.size);
    if (boot.by_kind.empty() || boot.by_kind.back().first != entry.namespace_) {
      boot.by_kind.push_back({entry.namespace_, {}});
    }
    auto& kinds = boot.by_kind.back().second;
    const KindCode kind = kind_of(is_cell_namespace(entry.namespace_), entry.file_id);
    auto it =
        std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
    // The insertion may reallocate the vector, so the iterator is taken from its return value
    // before the tally is updated.
    if (it == kinds.end()) it = kinds.insert(kinds.end(), {kind, Tally{}});
    it->second.add(entry.size);
  }
  // Only the kinds inside a group are sorted; the groups keep the order in which the entries
  // introduced them.
  for (auto& [label, kinds] : boot.by_kind) {
    std::sort(kinds.begin(), kinds.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}

WalkCoverage walk_coverage(const BootStats& boot, const dat::WcaReader& reader,
                           manifest::TreeSource& source, const BakedTree& tree,
                           std::uint32_t landblock) {
  const dat::KeepSet keep = area_keep_set(WalkSource(reader, source, tree), landblock);
  // The keys are views into the strings of boot.entries, which must stay unchanged while this map
  // is in use. If a key occurs twice, emplace keeps the first size.
  std::map<std::pair<std::string_view, std::uint32_t>, std::uint64_t> held;  // key -> size
  for (const BootEntry& entry : boot.entries) {
    held.emplace(std::pair(std::string_view(entry.namespace_), entry.file_id), entry.size);
  }
  WalkCoverage coverage;
  coverage.landblock = landblock;
  coverage.named = keep.size();
  // Being a set, it orders the keys by namespace and then file id, so the shortened list below
  // doesn't depend on the order of the walk.
  std::set<std::pair<std::string_view, std::uint32_t>> missing;  // bundle order
  for (const dat::KeepKey& key : keep) {
    const auto in_boot = held.find({key.namespace_, key.file_id});
    const TreeResource* resource = find_resource(tree, key.namespace_, key.file_id);
    // Missing means not listed in the tree, even if the boot pack holds the key. A key listed at
    // 500 bytes and also in the pack adds 500 to in_tree and in_boot; one found only in the pack
    // at 80 bytes adds 80 to missing and in_boot; one found in neither is added to missing with
    // size 0.
    if (resource != nullptr) {
      coverage.in_tree.add(resource->size);
      if (in_boot != held.end()) coverage.in_boot.add(resource->size);
      continue;
    }
    const std::uint64_t size = in_boot != held.end() ? in_boot->second : 0;
    coverage.missing.add(size);
    if (in_boot != held.end()) coverage.in_boot.add(size);
    missing.emplace(key.namespace_, key.file_id);
  }
  for (const auto& [label, file_id] : missing) {
    // The cap shortens the listed keys only; coverage.missing has already tallied all of them.
    if (coverage.missing_keys.size() == MISSING_LISTED) break;
    coverage.missing_keys.push_back({std::string(label), file_id});
  }
  return coverage;
}

}  // namespace

// Wraps the caller's callback so that each successful result is noted before it is passed on with
// its index unchanged. Failures are passed on unrecorded, and a path fetched again replaces its
// earlier record.
void RecordingSource::fetch_all(std::span<const manifest::FetchRequest> requests,
                                const manifest::FetchDone& done) {
  inner_->fetch_all(requests, [&](std::size_t index, manifest::FetchResult&& result) {
    if (result) {
      const std::string& path = requests[index].path;
      // Size and digest must be taken here, because the result is moved away to the caller's
      // callback below.
      files_[path] = {result->size(), net::md5_hex(*result)};
      if (path == manifest::MANIFEST_PATH) manifest_ = *result;
    }
    done(index, std::move(result));
  });
}

// Exceptions are turned off for the parse, so malformed JSON yields a discarded value that fails
// the object check. That, an absent field and a non-string value such as 5 all return an empty
// string.
std::string generated_at(const std::vector<std::uint8_t>& manifest_json) {
  const auto document =
      nlohmann::json::parse(manifest_json.begin(), manifest_json.end(), nullptr, false);
  if (!document.is_object()) return {};
  const auto it = document.find("generated_at");
  return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// No value means the record is absent from the tree; a record that exists but can't be fetched or
// decoded comes back with its problem set.
std::optional<RecordState> read_record(manifest::TreeSource& source) {
  auto bytes = source.fetch({manifest::RELEASE_RECORD_PATH, manifest::MAX_RECORD_BYTES});
  if (!bytes && bytes.error().missing) return std::nullopt;
  RecordState record;
  const auto unreadable = [&](const std::string& why) {
    record.problem = why;
    return record;
  };
  if (!bytes) return unreadable(bytes.error().message);
  auto envelope = manifest::decode_release_envelope(*bytes);
  if (!envelope)
    return unreadable(std::string(manifest::RELEASE_RECORD_PATH) + ": " + envelope.error());
  auto payload = manifest::decode_release_payload(envelope->payload);
  if (!payload)
    return unreadable(std::string(manifest::RELEASE_RECORD_PATH) + ": " + payload.error());
  // The fields are filled only after both decodes succeed, so a record with a problem never
  // carries a key id or payload.
  record.key_id = std::move(envelope->key_id);
  record.payload = std::move(*payload);
  return record;
}

std::optional<TreePacks> read_packs(manifest::TreeSource& source, const BakedTree& tree) {
  if (!tree.packs) return std::nullopt;
  TreePacks read;
  // Path and size come from the tree and are set before the load, so they are reported even when
  // the index can't be read.
  read.stats.index_path = tree.packs->url;
  read.stats.index_size = tree.packs->size;
  auto index = manifest::load_pack_index(source, *tree.packs);
  if (!index) {
    read.stats.problem = tree.packs->url + ": " + index.error();
    return read;
  }
  for (const manifest::PackRecord& pack : index->packs) read.stats.packs.add(pack.size);
  read.stats.contents = index->entries.size();
  // Moved last, since the statistics above still read from the index.
  read.index = std::move(*index);
  return read;
}

std::optional<TreeDirectory> read_directory(RecordingSource& source, const BakedTree& tree) {
  if (!tree.directory) return std::nullopt;
  TreeDirectory read;
  read.stats.root_path = tree.directory->url;
  read.stats.root_size = tree.directory->size;
  // Catalog sizes come from what the source has recorded, so a catalog not yet fetched through
  // this same source adds nothing to the total.
  for (const std::string& catalog : tree.catalogs) {
    if (const FileDigest* file = source.file(catalog)) read.stats.catalogs_and_index += file->size;
  }
  if (tree.packs) read.stats.catalogs_and_index += tree.packs->size;
  auto paths = manifest::directory_file_paths(source, *tree.directory);
  if (!paths) {
    read.stats.problem = std::move(paths).error();
    return read;
  }
  // The file list is created only once the paths are known, so a failed read leaves it unset,
  // which differs from a list that is empty.
  std::vector<PlannedUpload>& files = read.files.emplace();
  for (std::string& path : *paths) {
    const FileDigest* file = source.file(path);
    const std::uint64_t size = file != nullptr ? file->size : 0;
    // The root is left out of the pages because root_size already covers it, yet it still joins
    // the files below. The comparison has to come before the path is moved.
    if (path != tree.directory->url) read.stats.pages.add(size);
    files.push_back({std::move(path), size});
  }
  return read;
}

// Stops at the first stage that fails and returns what was gathered so far with the problem set.
// If the archive won't open, for instance, file_size is still filled in but there are no entries.
BootStats read_boot(manifest::TreeSource& source, const BakedTree& tree,
                    std::optional<std::uint32_t> area) {
  BootStats boot;
  auto bytes = source.fetch({tree.boot_url, tree.boot_size});
  if (!bytes) {
    boot.problem = tree.boot_url + ": " + bytes.error().message;
    return boot;
  }
  boot.file_size = bytes->size();
  auto file = memory_file(*bytes);
  if (!file) {
    boot.problem = tree.boot_url + ": " + file.error();
    return boot;
  }
  auto reader = dat::WcaReader::from_source(std::move(*file));
  if (!reader) {
    boot.problem = tree.boot_url + ": not a readable archive: " + reader.error().message();
    return boot;
  }
  auto entries = boot_entries(*reader);
  if (!entries) {
    boot.problem = tree.boot_url + ": " + entries.error();
    return boot;
  }
  // The entries must be in place first, as both the tally and the walk coverage read them from
  // boot.
  boot.entries = std::move(*entries);
  tally_entries(boot);
  if (area) boot.walk = walk_coverage(boot, *reader, source, tree, *area);
  return boot;
}

}  // namespace wendlecrow::tools::report
