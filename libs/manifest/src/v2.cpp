// The version-2 manifest's JSON form and the namespace slug used in file and directory names.
#include "wendlecrow/manifest/v2.hpp"

#include <algorithm>

#include "json.hpp"

namespace wendlecrow::manifest {
namespace {

using json::Json;

// A file the manifest names with its size and digest (the boot pack, the pack index, the
// directory's root).
template <class FileRef>
Json file_ref_json(const FileRef& file) {
  Json out = Json::object();
  out["url"] = file.url;
  out["size"] = file.size;
  out["sha256"] = file.sha256;
  return out;
}

}  // namespace

expected<std::string, std::string> encode_manifest_v2(const ManifestV2& manifest) {
  Json document = Json::object();
  document["version"] = manifest.version;
  document["generated_at"] = manifest.generated_at;
  document["source"] = json::source_json(manifest.source);
  document["boot_pack"] = file_ref_json(manifest.boot_pack);
  document["catalog_version"] = manifest.catalog_version;
  document["namespaces"] = Json(manifest.namespaces);
  document["shard_url_template"] = manifest.shard_url_template;
  // An absent template is written as null rather than left out.
  document["catalog_url_template"] =
      manifest.catalog_url_template ? Json(*manifest.catalog_url_template) : Json(nullptr);
  if (manifest.packs) document["packs"] = file_ref_json(*manifest.packs);
  if (manifest.directory) document["directory"] = file_ref_json(*manifest.directory);
  return json::dump(document);
}

}  // namespace wendlecrow::manifest
