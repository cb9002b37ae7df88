// The version-1 manifest's JSON form: every record's members in declaration order, the `shards`
// object in byte-wise key order.
#include "wendlecrow/manifest/manifest.hpp"

#include "json.hpp"

namespace wendlecrow::manifest {
namespace {

using json::Json;

Json shard_entry_json(const ShardEntry& entry) {
  Json out = Json::object();
  out["sha256"] = entry.sha256;
  out["size"] = entry.size;
  out["url"] = entry.url;
  return out;
}

Json boot_pack_json(const BootPack& boot_pack) {
  Json out = Json::object();
  out["url"] = boot_pack.url;
  out["size"] = boot_pack.size;
  out["sha256"] = boot_pack.sha256;
  out["covers"] = Json(boot_pack.covers);
  return out;
}

}  // namespace

expected<std::string, std::string> encode_manifest(const Manifest& manifest) {
  Json document = Json::object();
  document["version"] = manifest.version;
  document["generated_at"] = manifest.generated_at;
  document["source"] = json::source_json(manifest.source);
  document["boot_pack"] = boot_pack_json(manifest.boot_pack);
  document["shards"] = json::object_of(manifest.shards, shard_entry_json);
  return json::dump(document);
}

}  // namespace wendlecrow::manifest
