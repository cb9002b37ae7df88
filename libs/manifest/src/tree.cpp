// Reads manifest.json (either version) and the v2 catalogs into a BakedTree. Every member a reader
// relies on is checked for presence and type; paths taken from the manifest must stay inside the
// tree (relative, no "." or ".." segments), so a hostile manifest cannot point a reader elsewhere.
#include "wendlecrow/manifest/tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "checked_file.hpp"
#include "json.hpp"
#include "reader_limits.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/catalog.hpp"
#include "wendlecrow/manifest/v2.hpp"

namespace wendlecrow::manifest {
namespace {

using json::digest_member;
using json::member;
using json::Parsed;
using json::path_member;
using json::text_member;

// Each search resumes just after the inserted value, so a value that itself contains the
// placeholder is not expanded again and the loop ends. The placeholder must not be empty, because
// an empty one is found at every position.
std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// Reads a member as a whole number from 0 to `max`. The type test comes before the conversion and
// turns away negative numbers, fractions, text and integers too large for 64 bits, which the JSON
// parser holds as floating point. `where` only gives the error its prefix, as in "boot_pack.size".
Result<std::uint64_t> number_field(const Parsed& object, std::string_view where, const char* name,
                                   std::uint64_t max = UINT64_MAX) {
  ASSIGN_OR_RETURN(auto value, member(object, where, name));
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > max) {
    return Error(fmt::format("{}.{} is not an unsigned number up to {}", where, name, max));
  }
  return value->get<std::uint64_t>();
}

// The members every version has: version, generated_at, source, boot_pack (url, size, sha256).
Result<void> read_common(const Parsed& document, BakedTree& tree) {
  // The timestamp and the three iteration numbers are checked and then dropped. A manifest without
  // them is refused, but nothing of them reaches the tree.
  RETURN_IF_ERROR(text_member(document, "manifest", "generated_at"));
  ASSIGN_OR_RETURN(auto source, member(document, "manifest", "source"));
  for (const char* name : {"portal_dat_iteration", "cell_dat_iteration", "local_dat_iteration"}) {
    RETURN_IF_ERROR(number_field(*source, "source", name, UINT32_MAX));
  }
  ASSIGN_OR_RETURN(auto boot, member(document, "manifest", "boot_pack"));
  ASSIGN_OR_RETURN(auto url, path_member(*boot, "boot_pack", "url"));
  ASSIGN_OR_RETURN(auto size, number_field(*boot, "boot_pack", "size", MAX_SIZE));
  ASSIGN_OR_RETURN(auto sha, digest_member(*boot, "boot_pack", "sha256"));
  tree.boot_url = std::move(url);
  tree.boot_size = size;
  tree.boot_sha256 = std::move(sha);
  return {};
}

// "namespace:0xXXXXXXXX" split into its parts.
Result<std::pair<std::string, std::uint32_t>> parse_shard_key(const std::string& key) {
  // The last ":0x" is the separator, so a namespace may contain that text itself. For
  // "eor/portal:0x0E000002" `at` is 10 and `id` is "0E000002". Without a separator `id` stays
  // empty and fails the length test below, so `substr(0, at)` is not reached with npos.
  const std::size_t at = key.rfind(":0x");
  const std::string_view id = at == std::string::npos ? "" : std::string_view(key).substr(at + 3);
  const bool upper_hex = id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                         });
  // `at == 0` means an empty namespace. Lower-case digits are refused too, so one file id has a
  // single spelling.
  if (at == 0 || !upper_hex) {
    return Error(
        fmt::format("shard key {} is not namespace:0xXXXXXXXX", common::quoted_debug(key)));
  }
  // Exactly eight hex digits have been checked by now, so `stoul` cannot throw and the value fits
  // 32 bits.
  return std::pair{key.substr(0, at),
                   static_cast<std::uint32_t>(std::stoul(std::string(id), nullptr, 16))};
}

// Must run after `read_common`, which has already shown that boot_pack is present; that is why
// `boot` is dereferenced here without a test.
Result<void> read_v1(const Parsed& document, BakedTree& tree) {
  auto boot = member(document, "manifest", "boot_pack");
  ASSIGN_OR_RETURN(auto covers, member(**boot, "boot_pack", "covers"));
  if (!covers->is_array()) return Error("boot_pack.covers is not a list");
  for (const Parsed& cover : *covers) {
    if (!cover.is_string()) return Error("boot_pack.covers holds something other than text");
    tree.boot_covers.push_back(cover.get<std::string>());
  }
  ASSIGN_OR_RETURN(auto shards, member(document, "manifest", "shards"));
  if (!shards->is_object()) return Error("manifest.shards is not an object");
  tree.resources.reserve(shards->size());
  for (const auto& [key, value] : shards->items()) {
    ASSIGN_OR_RETURN(auto parts, parse_shard_key(key));
    const std::string where = fmt::format("shards.{}", common::quoted_debug(key));
    ASSIGN_OR_RETURN(auto sha, digest_member(value, where, "sha256"));
    ASSIGN_OR_RETURN(auto size, number_field(value, where, "size", MAX_SIZE));
    ASSIGN_OR_RETURN(auto url, path_member(value, where, "url"));
    // The last field is the link path that `add_catalog_entries` fills for version 2; version 1
    // resources leave it empty.
    tree.resources.push_back(
        {std::move(parts.first), parts.second, size, std::move(sha), std::move(url), ""});
  }
  // The manifest orders keys by their text; readers list resources in bundle order.
  std::sort(tree.resources.begin(), tree.resources.end(), [](const auto& a, const auto& b) {
    // Namespace first, then the numeric file id. Text order of whole keys differs:
    // "a/b:0x00000001" comes before "a:0x00000001" because '/' sorts before ':', yet namespace "a"
    // comes before "a/b".
    return std::tie(a.namespace_, a.file_id) < std::tie(b.namespace_, b.file_id);
  });
  return {};
}

// An optional member naming a file by path, size (at most `max_size`) and digest: "packs" (the
// pack index), "directory" (the directory's root).
template <class FileRef>
Result<std::optional<FileRef>> read_file_member(const Parsed& document, const char* name,
                                                std::uint64_t max_size) {
  // Absence is a valid answer and gives an empty optional. Once the member is there, a bad url,
  // size or digest inside it fails the whole manifest.
  if (!document.contains(name)) return std::optional<FileRef>();
  ASSIGN_OR_RETURN(auto file, member(document, "manifest", name));
  ASSIGN_OR_RETURN(auto url, path_member(*file, name, "url"));
  ASSIGN_OR_RETURN(auto size, number_field(*file, name, "size", max_size));
  ASSIGN_OR_RETURN(auto sha, digest_member(*file, name, "sha256"));
  return std::optional<FileRef>(FileRef{std::move(url), size, std::move(sha)});
}

// What `read_catalogs` needs from a version 2 manifest. `read_v2_layout` returns one only when the
// labels strictly ascend and both templates have their required placeholder.
struct V2Layout {
  std::vector<std::string> namespaces;
  std::string shard_template;
  std::string catalog_template;
};

Result<V2Layout> read_v2_layout(const Parsed& document) {
  // No maximum is passed, so a large unknown version gets the message below that names the
  // supported one rather than a range error.
  ASSIGN_OR_RETURN(auto catalog_version, number_field(document, "manifest", "catalog_version"));
  if (catalog_version != CATALOG_VERSION) {
    return Error(fmt::format("unknown catalog_version {}, this build reads {}", catalog_version,
                             CATALOG_VERSION));
  }
  V2Layout layout;
  ASSIGN_OR_RETURN(auto namespaces, member(document, "manifest", "namespaces"));
  if (!namespaces->is_array()) return Error("manifest.namespaces is not a list");
  for (const Parsed& label : *namespaces) {
    if (!label.is_string() || label.get<std::string>().empty()) {
      return Error("manifest.namespaces holds something other than a namespace label");
    }
    // Comparing with the last accepted label is enough to rule out repeats anywhere in the list.
    // The order matters later as well: `read_catalogs` appends resources namespace by namespace
    // and does not sort them.
    if (!layout.namespaces.empty() && layout.namespaces.back() >= label.get<std::string>()) {
      return Error("manifest.namespaces is not sorted ascending without repeats");
    }
    layout.namespaces.push_back(label.get<std::string>());
  }
  ASSIGN_OR_RETURN(auto shard_template, text_member(document, "manifest", "shard_url_template"));
  ASSIGN_OR_RETURN(auto catalog_template,
                   text_member(document, "manifest", "catalog_url_template"));
  // Only {sha256} is required; {sha256_prefix2} is optional. Without the digest in it, the
  // template would give every resource the same path.
  if (shard_template.find("{sha256}") == std::string::npos) {
    return Error("manifest.shard_url_template has no {sha256}");
  }
  if (catalog_template.find("{namespace_slug}") == std::string::npos) {
    return Error("manifest.catalog_url_template has no {namespace_slug}");
  }
  // Checked with a sample digest and slug: whatever the digests, the paths stay inside the tree.
  const std::string sample_shard = replace_all(
      replace_all(shard_template, "{sha256_prefix2}", "00"), "{sha256}", std::string(32, '0'));
  // One sample is enough because real values are hex digits, which can add neither a slash nor a
  // dot to the path.
  if (!is_inside_path(sample_shard)) {
    return Error("manifest.shard_url_template does not make paths inside the tree");
  }
  // This tests only the template's own text. A slug depends on its label, so `read_catalogs`
  // checks each finished path again.
  if (!is_inside_path(replace_all(catalog_template, "{namespace_slug}", "x"))) {
    return Error("manifest.catalog_url_template does not make paths inside the tree");
  }
  layout.shard_template = std::move(shard_template);
  layout.catalog_template = std::move(catalog_template);
  return layout;
}

// Turns each decoded entry into a resource with two paths: the shard, named by digest through the
// template, and the link, named by namespace and file id. With a template
// "{sha256_prefix2}/{sha256}" and a digest of sixteen 0xAA bytes, the shard is "aa/" followed by
// 32 letters "a".
void add_catalog_entries(const V2Layout& layout, const std::string& label,
                         const DecodedCatalog& catalog, std::vector<TreeResource>& out) {
  const std::string links = link_dir(label) + "/";
  for (const CatalogEntry& entry : catalog.entries) {
    const std::string h = common::hex_lower(entry.digest.data(), entry.digest.size());
    std::string shard = replace_all(
        replace_all(layout.shard_template, "{sha256_prefix2}", h.substr(0, 2)), "{sha256}", h);
    out.push_back(
        {label, entry.file_id, entry.size, h, std::move(shard), links + link_name(entry.file_id)});
  }
}

// What a tree's catalog must hold beyond what the catalog format allows: file ids that strictly
// ascend and sizes a reader holds exactly.
Result<void> check_catalog_entries(const DecodedCatalog& catalog) {
  // Testing for equality is enough: the format stores each id as an unsigned delta from the one
  // before, so ids cannot go down, but a delta of zero repeats one.
  for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
    const CatalogEntry& entry = catalog.entries[i];
    if (i > 0 && entry.file_id == catalog.entries[i - 1].file_id) {
      return Error(
          fmt::format("entry {}: file id 0x{:08X} repeats the previous entry's", i, entry.file_id));
    }
    if (entry.size > MAX_SIZE) {
      return Error(fmt::format("entry {}: size {} is above 2^53 - 1", i, entry.size));
    }
  }
  return {};
}

// The resources of one namespace's catalog file, or what is wrong with it.
Result<std::vector<TreeResource>> catalog_resources(const V2Layout& layout,
                                                    const std::string& label,
                                                    std::span<const std::uint8_t> bytes) {
  // The entries are checked as a whole before any is converted, so a catalog with one bad entry
  // yields an error and no partial list.
  ASSIGN_OR_RETURN(const DecodedCatalog catalog, read_catalog(bytes));
  RETURN_IF_ERROR(check_catalog_entries(catalog));
  std::vector<TreeResource> resources;
  add_catalog_entries(layout, label, catalog, resources);
  return resources;
}

// Fetches and decodes every catalog; one that fails is a problem and adds no resources. A catalog
// path outside the tree is a problem without being fetched.
void read_catalogs(TreeSource& source, const V2Layout& layout, BakedTree& tree) {
  std::vector<FetchRequest> requests;
  std::vector<std::size_t> namespace_of;  // the namespace of each request
  // Problems and resources are kept in slots by namespace index, so the final order does not
  // depend on the order in which fetches finish.
  std::vector<std::optional<TreeProblem>> problems(layout.namespaces.size());
  tree.namespaces = layout.namespaces;
  for (std::size_t i = 0; i < layout.namespaces.size(); ++i) {
    std::string path = replace_all(layout.catalog_template, "{namespace_slug}",
                                   namespace_slug(layout.namespaces[i]));
    // Recorded even when the path is refused or its fetch fails, which keeps `tree.catalogs` index
    // for index with `tree.namespaces`.
    tree.catalogs.push_back(path);
    if (!is_inside_path(path)) {
      problems[i] = TreeProblem{std::move(path), "catalog path is not inside the tree"};
    } else {
      // The manifest gives no size for a catalog, so a general cap limits the fetch instead of a
      // promised length.
      requests.push_back({std::move(path), UNPROMISED_BODY_CAP});
      // Refused paths make no request, so request numbers and namespace numbers can drift apart.
      // With three namespaces and the second refused, requests 0 and 1 belong to namespaces 0 and
      // 2.
      namespace_of.push_back(i);
    }
  }
  std::vector<std::vector<TreeResource>> per_namespace(layout.namespaces.size());
  // The callback writes to locals and to the tree's counters without a lock. It relies on
  // `fetch_all` making its calls one at a time and finishing them all before it returns.
  source.fetch_all(requests, [&](std::size_t r, const FetchResult& bytes) {
    const std::size_t i = namespace_of[r];
    const std::string& path = requests[r].path;
    if (!bytes) {
      problems[i] = TreeProblem{path, bytes.error().message};
      return;
    }
    // Counted before decoding, so a catalog that arrives but proves corrupt still counts as read.
    ++tree.files_read;
    tree.bytes_read += bytes->size();
    auto resources = catalog_resources(layout, layout.namespaces[i], *bytes);
    if (resources) {
      per_namespace[i] = std::move(*resources);
    } else {
      problems[i] = TreeProblem{path, std::move(resources).error()};
    }
  });
  // Labels ascend and file ids ascend within each catalog, so appending in this order gives the
  // same namespace and id order that `read_v1` gets by sorting.
  for (std::size_t i = 0; i < layout.namespaces.size(); ++i) {
    if (problems[i]) tree.problems.push_back(std::move(*problems[i]));
    for (TreeResource& resource : per_namespace[i]) tree.resources.push_back(std::move(resource));
  }
}

Result<Parsed> parse_manifest(TreeSource& source, BakedTree& tree) {
  auto bytes = source.fetch({MANIFEST_PATH, UNPROMISED_BODY_CAP});
  if (!bytes) return Error(std::move(bytes).error().message);
  // Counted before parsing; `load_tree` keeps these totals even when the manifest is then refused.
  ++tree.files_read;
  tree.bytes_read += bytes->size();
  // No JSON text holds a zero byte, yet the parser takes one for the end of the input and ignores
  // whatever follows: refused here, as the release record reader does, so that "{...}\0junk" is
  // not read as the document before the zero byte.
  if (std::find(bytes->begin(), bytes->end(), 0) != bytes->end()) return Error("not valid JSON");
  // The last argument turns exceptions off, so malformed text comes back as a discarded value,
  // tested next.
  Parsed document = Parsed::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (document.is_discarded()) return Error("not valid JSON");
  if (!document.is_object()) return Error("not a JSON object");
  return document;
}

Result<void> read_manifest(TreeSource& source, BakedTree& tree, std::optional<V2Layout>& layout) {
  ASSIGN_OR_RETURN(auto document, parse_manifest(source, tree));
  ASSIGN_OR_RETURN(auto version, number_field(document, "manifest", "version", UINT32_MAX));
  if (version != 1 && version != 2) {
    return Error(fmt::format("unknown manifest version {}: this build reads 1 or 2", version));
  }
  // The shared members come before the version branch because `read_v1` depends on this check of
  // boot_pack.
  RETURN_IF_ERROR(read_common(document, tree));
  if (version == 1) {
    RETURN_IF_ERROR(read_v1(document, tree));
  } else {
    ASSIGN_OR_RETURN(auto v2, read_v2_layout(document));
    ASSIGN_OR_RETURN(tree.packs, read_file_member<PackIndexRef>(document, "packs", MAX_SIZE));
    ASSIGN_OR_RETURN(tree.directory, read_file_member<DirectoryRef>(document, "directory",
                                                                    DIRECTORY_ROOT_MAX_BYTES));
    // Set last, after every version 2 member has been accepted. A filled `layout` is what tells
    // `load_tree` that there are catalogs to read.
    layout = std::move(v2);
  }
  tree.version = static_cast<std::uint32_t>(version);
  return {};
}

}  // namespace

// Failures are not returned but listed in `problems`. A bad manifest leaves a tree with just that
// problem and the read totals, while a bad catalog costs only its own namespace's resources.
BakedTree load_tree(TreeSource& source) {
  BakedTree tree;
  std::optional<V2Layout> layout;
  if (auto manifest = read_manifest(source, tree, layout); !manifest) {
    // The readers fill `tree` as they go, so a late failure leaves it half filled; a fresh tree
    // replaces it.
    BakedTree unread;  // nothing of a manifest that fails is used
    unread.files_read = tree.files_read;
    unread.bytes_read = tree.bytes_read;
    unread.problems.push_back({MANIFEST_PATH, std::move(manifest).error()});
    return unread;
  }
  // A version 1 manifest lists its resources itself and leaves `layout` empty, so there is nothing
  // more to fetch.
  if (layout) read_catalogs(source, *layout, tree);
  return tree;
}

expected<PackIndex, std::string> load_pack_index(TreeSource& source, const PackIndexRef& ref) {
  // The size from the manifest serves twice: as the fetch limit, so that a directory source
  // refuses a longer file unread, and as the expected length handed to `checked_file` with the
  // digest.
  ASSIGN_OR_RETURN(const auto bytes, checked_file(source.fetch({ref.url, ref.size}), ref.size,
                                                  ref.sha256, "the manifest"));
  return decode_pack_index(bytes);
}

// `digest` may be a shortened form, such as the 32 hex digits of a 16-byte catalog digest, and
// matches when the full text begins with it. The arguments are therefore not interchangeable. An
// empty digest is refused explicitly because every text starts with the empty one.
bool digest_matches(std::string_view digest, std::string_view sha256_text) {
  return !digest.empty() && sha256_text.starts_with(digest);
}

}  // namespace wendlecrow::manifest
