// The report's numbers as JSON, the form the page embeds for scripts and tests: every aggregate
// the page shows, with resources named by namespace and id (0x%08X, as `ls` and `diff` print).
#include "wendlecrow/tools/report/data.hpp"

#include <fmt/format.h>

#include "wendlecrow/common/utc_time.hpp"

namespace wendlecrow::tools::report {
namespace {

using Json = nlohmann::ordered_json;
using manifest::TreeResource;

// A braced list of pairs that each start with a string becomes a JSON object, and ordered_json
// keeps its keys in the order written here.
Json tally(const Tally& t) { return {{"count", t.count}, {"bytes", t.bytes}}; }

// Zero-padded to eight digits and kept as text, so 0x1A becomes "0x0000001A" and not the number
// 26.
std::string id_text(std::uint32_t id) { return fmt::format("0x{:08X}", id); }

// The kind is worked out from the key and not stored with the resource: kind_of looks at the low
// 16 bits of the id in the cell namespace and at its top byte elsewhere.
Json resource(const TreeResource& r) {
  return {{"namespace", r.namespace_},
          {"id", id_text(r.file_id)},
          {"kind", kind_name(kind_of(is_cell_namespace(r.namespace_), r.file_id))},
          {"size", r.size}};
}

// KindStats also carries the largest resources of its kind; they are left out here, since they
// serve the treemap's cells.
Json namespaces(const std::vector<NamespaceStats>& stats) {
  // Starting from Json::array() makes an empty input come out as [], where a default Json would
  // come out as null.
  Json list = Json::array();
  for (const NamespaceStats& ns : stats) {
    Json kinds = Json::array();
    for (const KindStats& kind : ns.kinds) {
      kinds.push_back(
          {{"kind", kind_name(kind.kind)}, {"count", kind.all.count}, {"bytes", kind.all.bytes}});
    }
    list.push_back({{"namespace", ns.label},
                    {"count", ns.all.count},
                    {"bytes", ns.all.bytes},
                    {"kinds", std::move(kinds)}});
  }
  return list;
}

// Bucket k holds the sizes whose bit width is k, so the bounds are rebuilt from the index alone.
// Empty buckets are skipped, which means a reader must go by "min" and "max" and not by position
// in the list.
Json histogram(const std::array<Tally, HISTOGRAM_BUCKETS>& buckets) {
  Json list = Json::array();
  for (std::size_t k = 0; k < buckets.size(); ++k) {
    if (buckets[k].count == 0) continue;
    const std::uint64_t low = k == 0 ? 0 : 1ull << (k - 1);
    // Bucket 11 runs from 1024 to 2047. Bucket 64 takes its upper bound from UINT64_MAX because
    // shifting a 64-bit value by 64 is undefined.
    const std::uint64_t high = k == 0 ? 0 : k == 64 ? UINT64_MAX : (1ull << k) - 1;
    list.push_back(
        {{"min", low}, {"max", high}, {"count", buckets[k].count}, {"bytes", buckets[k].bytes}});
  }
  return list;
}

// The nested map of label and kind is flattened into rows that repeat the namespace. "problem" is
// written even when it is empty, so a reader tests its text and not whether the key is there.
Json boot(const BootStats& stats) {
  Json kinds = Json::array();
  for (const auto& [label, by_kind] : stats.by_kind) {
    for (const auto& [kind, t] : by_kind) {
      kinds.push_back({{"namespace", label},
                       {"kind", kind_name(kind)},
                       {"count", t.count},
                       {"bytes", t.bytes}});
    }
  }
  Json out = {{"problem", stats.problem},
              {"file_size", stats.file_size},
              {"resources", tally(stats.resources)},
              {"kinds", std::move(kinds)}};
  // The "walk" key is absent when no walk was made, which differs from a walk that found nothing
  // missing.
  if (stats.walk) {
    Json missing_keys = Json::array();
    for (const ResourceKey& key : stats.walk->missing_keys) {
      missing_keys.push_back({{"namespace", key.namespace_}, {"id", id_text(key.file_id)}});
    }
    // "missing" counts every absent resource, while "missing_keys" may name fewer of them; the
    // page prints the difference as "and N more".
    out["walk"] = {{"landblock", fmt::format("0x{:04X}", stats.walk->landblock)},
                   {"named", stats.walk->named},
                   {"in_tree", tally(stats.walk->in_tree)},
                   {"in_boot", tally(stats.walk->in_boot)},
                   {"missing", tally(stats.walk->missing)},
                   {"missing_keys", std::move(missing_keys)}};
  }
  return out;
}

Json packs(const PackStats& stats) {
  return {{"problem", stats.problem},
          {"index", {{"path", stats.index_path}, {"size", stats.index_size}}},
          {"packs", tally(stats.packs)},
          {"contents", stats.contents}};
}

Json directory(const DirectoryStats& stats) {
  return {{"problem", stats.problem},
          {"root", {{"path", stats.root_path}, {"size", stats.root_size}}},
          {"pages", tally(stats.pages)},
          {"bytes", stats.bytes()},
          {"catalogs_and_index", stats.catalogs_and_index}};
}

// Three outcomes: null when there is no record, an object holding just "problem" when it could not
// be read, and otherwise the version, expiry and key id.
Json record(const std::optional<RecordState>& state) {
  if (!state) return nullptr;
  if (!state->problem.empty()) return {{"problem", state->problem}};
  const auto& expires = state->payload.expires;
  // Both arms of the conditional are wrapped in Json because they need one common type; a record
  // without an expiry gives null.
  return {{"version", state->payload.version},
          {"expires", expires ? Json(common::format_iso_8601(*expires)) : Json(nullptr)},
          {"key_id", state->key_id}};
}

Json summary(const TreeSummary& s) {
  Json largest = Json::array();
  // These pointers lead into the tree that was summarized, so its resources must still be alive
  // and unmoved when the JSON is made.
  for (const TreeResource* r : s.largest) largest.push_back(resource(*r));
  // The subtraction for "duplicate_bytes" cannot wrap, as summarize adds a size to `contents` only
  // after adding it to `resources`. Three resources of 100 bytes sharing one shard give 300 - 100
  // = 200.
  Json out = {{"location", s.location},
              {"version", s.version},
              {"generated_at", s.generated_at},
              {"resources", tally(s.resources)},
              {"contents", tally(s.contents)},
              {"duplicate_bytes", s.resources.bytes - s.contents.bytes},
              {"namespaces", namespaces(s.namespaces)},
              {"histogram", histogram(s.histogram)},
              {"largest", std::move(largest)},
              {"boot", boot(s.boot)},
              {"record", record(s.record)}};
  // Unlike "record", which is null when unset, these two keys are left out when the summary has no
  // packs or directory.
  if (s.packs) out["packs"] = packs(*s.packs);
  if (s.directory) out["directory"] = directory(*s.directory);
  return out;
}

// A listed change of the tree or of the boot pack; the size is the new one, or the old one when
// the resource is gone.
Json change(char mark, const std::string& label, std::uint32_t id, std::uint64_t size,
            std::uint64_t old_size) {
  // The mark is turned into a one-character string because a plain char would be stored as a
  // number.
  Json out = {
      {"mark", std::string(1, mark)}, {"namespace", label}, {"id", id_text(id)}, {"size", size}};
  if (mark == '~') out["old_size"] = old_size;
  return out;
}

// `read_key` says whether the file that names them (`head_key`) was read.
Json named_files(const NamedFilesCost& cost, const char* read_key, const char* head_key) {
  // When cost.read is false the tallies were not filled in, so their zeros mean unknown and not
  // "nothing to upload".
  return {{read_key, cost.read},
          {"uploaded", tally(cost.uploaded)},
          {"kept", tally(cost.kept)},
          {head_key, {{"size", cost.head_size}, {"uploaded", cost.head_uploaded}}}};
}

Json delta(const ReleaseDelta& d) {
  Json kinds = Json::array();
  for (const KindDelta& k : d.by_kind) {
    kinds.push_back({{"namespace", k.namespace_},
                     {"kind", kind_name(k.kind)},
                     {"added", tally(k.added)},
                     {"removed", tally(k.removed)},
                     {"changed", tally(k.changed)}});
  }
  Json changes = Json::array();
  // The entries point into the compared trees, a removed one into the base, so both trees have to
  // outlive the delta.
  for (const ListedChange& c : d.changes) {
    changes.push_back(
        change(c.mark, c.resource->namespace_, c.resource->file_id, c.resource->size, c.old_size));
  }
  Json boot_changes = Json::array();
  for (const BootChange& c : d.boot_changes) {
    boot_changes.push_back(
        change(c.mark, c.entry->namespace_, c.entry->file_id, c.entry->size, c.old_size));
  }
  // The tallies cover all changes, whereas the two lists are capped; the unlisted counts say how
  // many entries were cut.
  Json out = {{"added", tally(d.added)},
              {"removed", tally(d.removed)},
              {"changed", tally(d.changed)},
              {"kinds", std::move(kinds)},
              {"changes", std::move(changes)},
              {"unlisted_changes", d.unlisted_changes},
              {"download", tally(d.download)},
              {"upload",
               {{"uploads", d.upload.uploads},
                {"bytes", d.upload.upload_bytes},
                {"copies", d.upload.copies},
                {"writes", d.upload.writes}}},
              {"boot",
               {{"added", tally(d.boot_added)},
                {"removed", tally(d.boot_removed)},
                {"changed", tally(d.boot_changed)},
                {"changes", std::move(boot_changes)},
                {"unlisted_changes", d.unlisted_boot_changes}}}};
  if (d.packs) out["packs"] = named_files(*d.packs, "index_read", "index");
  if (d.directory) out["directory"] = named_files(*d.directory, "read", "root");
  return out;
}

}  // namespace

nlohmann::ordered_json report_data(const Report& report) {
  Json data = {{"generated", report.generated}, {"tree", summary(report.tree)}};
  if (report.base) data["base"] = summary(*report.base);
  if (report.delta) data["delta"] = delta(*report.delta);
  return data;
}

// Inside a script element the text "</script>" would end the block, so '<', '>' and '&' are
// written as JSON escapes. In JSON these characters occur only within strings, so a parser gets
// back the same data.
std::string script_safe_json(const nlohmann::ordered_json& data) {
  // Compact output, with non-ASCII text left as UTF-8. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default handler would throw and lose the whole report.
  const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace wendlecrow::tools::report
