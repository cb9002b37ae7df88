// The publisher of `packsplit publish`: ships a verified bake to an object store in an order that
// keeps DEST's manifest.json pointing only at objects DEST holds: missing shards, then missing
// packs and pack index, then the directory's missing pages and root, then convention links
// (server-side copies), then a signed release's digest-named copies, then boot.wca and the catalogs
// that differ, then manifest.json, then release.json, and with --prune, once it is live, the
// objects neither it nor the release it replaced references. A failure stops the publish before the
// manifest; a second run sends only what is still missing.
#pragma once

#include <optional>
#include <string>

#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/manifest/release_record.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/net/s3_config.hpp"
#include "wendlecrow/tools/publish_plan.hpp"

namespace wendlecrow::tools {

// What `publish` is asked to do, from its command line.
struct PublishOptions {
  std::string source;
  net::S3Location dest;
  net::S3Options connection;
  LinkMode links = LinkMode::Copy;
  bool prune = false;
  bool dry_run = false;
  bool allow_unsigned = false;
  unsigned jobs = 16;  // transfers in flight at once
  long timeout = 30;
};

// SOURCE as verified: the tree and, for a signed release, its record.
struct SourceRelease {
  manifest::BakedTree tree;
  std::optional<manifest::ReleasePayload> record;
  std::optional<manifest::PackIndex> packs;  // when the manifest names a pack index
  // The directory's root and pages with their sizes, when the manifest names a directory.
  std::optional<std::vector<PlannedUpload>> directory;
};

// Publishes `source` to `options.dest` and prints the summary line; with `dry_run`, prints what it
// would send and sends nothing. The exit status: 0, or 1 after "Error: ..." on standard error, with
// a note of what DEST still serves when the failure came before manifest.json or release.json.
int publish(const PublishOptions& options, net::S3Settings settings, const SourceRelease& source);

}  // namespace wendlecrow::tools
