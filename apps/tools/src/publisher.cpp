// How the publisher works: the plan is made from DEST's listing before anything is sent, each
// stage's requests run on the client's transfers, and a stage starts only when the one before it
// succeeded.
#include "wendlecrow/tools/publisher.hpp"

#include <fmt/format.h>

#include <iostream>
#include <map>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/net/checksum.hpp"
#include "wendlecrow/net/s3_client.hpp"
#include "wendlecrow/net/s3_tree_source.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::BakedTree;
using net::HeaderList;
using net::S3Client;
using net::S3Request;
using net::S3Result;

// S3 accepts at most 1000 keys in one DeleteObjects request, so prune cuts its list into pieces of
// this size.
constexpr std::size_t kDeleteBatch = 1000;
// 31536000 seconds is 365 days. Used for shards, packs, directory files and snapshots, so a cache
// may keep those without asking again; a path sent with this header must not be given different
// bytes later.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
// A cache may store the object but must revalidate it before use. Used for links, catalogs, the
// manifest and the release record, whose paths stay the same from one release to the next.
constexpr const char* kNoCache = "no-cache";

// A stage or a step failed; the message is printed after "Error: ".
struct Failed {
  std::string message;
};

// Holds the whole file in memory. An open or read failure comes back as finished text that names
// the path, so callers can show it as it is.
expected<net::Bytes, std::string> read_whole(const std::string& path) {
  auto file = common::File::open_read(path);
  if (!file) return unexpected(io_failure_text("read", path, file.error()));
  auto bytes = file->read_all();
  if (!bytes) return unexpected(io_failure_text("read", path, bytes.error()));
  return std::move(*bytes);
}

// Only the manifest and the release record are sent as JSON; other paths, catalogs included, go
// out as plain bytes. The path is the one relative to the release root, not the full key with
// DEST's prefix.
HeaderList headers_for(std::string_view path, const char* cache_control) {
  const bool json = path == manifest::MANIFEST_PATH || path == manifest::RELEASE_RECORD_PATH;
  const char* type = json ? "application/json" : "application/octet-stream";
  return {{"Content-Type", type}, {"Cache-Control", cache_control}};
}

// Carries out one publish. The counters, the local file cache and manifest_sent_ build up during
// run and are not reset, so an instance serves a single run.
class Publisher {
 public:
  // Keeps a reference to the options, so they must outlive the publisher. The timeout option
  // becomes the client's stall limit.
  Publisher(const PublishOptions& options, net::S3Settings settings)
      : options_(options),
        client_(std::move(settings), options.dest.bucket,
                {.jobs = options.jobs, .stall_seconds = options.timeout}) {}

  // Plans, sends, then prunes, and returns the process exit code: 0 on success, 1 on a failure.
  // Pruning comes last because the old release's objects must stay until the new manifest is in
  // place.
  int run(const SourceRelease& source) {
    auto plan = make_plan(source);
    if (!plan) return fail(plan.error());
    // A notice, not a failure: the publish goes on without deletions, and a dry run prints it too.
    if (!plan->prune_skipped.empty()) {
      std::cerr << "publish: nothing pruned: " << plan->prune_skipped << "\n";
    }
    // The plan is already made here, so a dry run reads DEST and fails on the same refusals as a
    // real publish, but leaves before the first write.
    if (options_.dry_run) return print_plan(*plan);
    // The note is chosen after send has returned, when manifest_sent_ tells how far it got.
    if (auto sent = send(source, *plan); !sent) {
      return fail(sent.error(), manifest_sent_
                                    ? " (stopped before release.json: clients that check "
                                      "signatures still read the release they read before)"
                                    : " (stopped before manifest.json: DEST still serves the "
                                      "release it served before)");
    }
    progress::clear();
    if (auto deleted = prune(plan->deletions); !deleted) return fail(deleted.error());
    std::cout << fmt::format(
                     "publish: {} uploaded ({} bytes), {} copied, {} unchanged, {} deleted; "
                     "manifest at {}",
                     uploaded_, uploaded_bytes_, copied_, plan->unchanged, deleted_,
                     client_.object_url(key(manifest::MANIFEST_PATH)))
              << std::endl;
    return 0;
  }

 private:
  // Clears the progress display before writing to stderr, and returns 1 so that run can return the
  // call directly.
  int fail(const Failed& failed, std::string_view note = {}) {
    progress::clear();
    std::cerr << "Error: " << failed.message << note << std::endl;
    return 1;
  }

  // Joins prefix and path with no separator, so the prefix must bring its own slash: "rel/" and
  // "manifest.json" give "rel/manifest.json". An empty prefix puts the release at the bucket's
  // root.
  std::string key(std::string_view path) const { return options_.dest.prefix + std::string(path); }
  std::string local(std::string_view path) const {
    return options_.source + "/" + std::string(path);
  }

  // Size and MD5 of a file in SOURCE, worked out once per path. The MD5 is there to be compared
  // with S3 ETags. A file that cannot be read gives nullopt, and that answer is cached as well, so
  // later questions about the path get the same reply during planning.
  std::optional<LocalFile> local_file(const std::string& path) {
    if (const auto it = local_files_.find(path); it != local_files_.end()) return it->second;
    auto bytes = read_whole(local(path));
    std::optional<LocalFile> file;
    if (bytes) file = LocalFile{bytes->size(), net::md5_hex(*bytes)};
    local_files_.emplace(path, file);
    return file;
  }

  expected<Listing, Failed> list_dest() {
    progress::stage("publish: list DEST");
    auto objects = client_.list(options_.dest.prefix);
    if (!objects) return unexpected(Failed{objects.error().message});
    // Takes DEST's prefix off, so the listing uses the same relative paths as SOURCE: with prefix
    // "rel/", "rel/manifest.json" becomes "manifest.json". key() puts the prefix back when a
    // request is built.
    for (net::ListedObject& object : *objects) object.key.erase(0, options_.dest.prefix.size());
    return Listing(std::move(*objects));
  }

  // The release DEST serves now, read before anything is overwritten: pruning keeps what it
  // references. Not needed when DEST has no manifest or already serves this release.
  expected<std::optional<BakedTree>, Failed> replaced_release(const Listing& listing) {
    const net::ListedObject* live = listing.find(manifest::MANIFEST_PATH);
    const auto ours = local_file(manifest::MANIFEST_PATH);
    // For an object stored by a plain PUT, S3's ETag is normally the MD5 of its bytes, so equality
    // means the same manifest without downloading it. An ETag of another form, or an unreadable
    // local manifest, does not match and leads to the full read below.
    if (!options_.prune || live == nullptr || (ours && live->etag == ours->md5)) {
      return std::nullopt;
    }
    progress::stage("publish: read DEST's release");
    auto source = net::make_s3_tree_source(client_, options_.dest.prefix);
    BakedTree tree = manifest::load_tree(*source);
    // A single problem stops the publish: deleting on the strength of a partly read release could
    // remove objects it still uses.
    if (!tree.problems.empty()) {
      const auto& problem = tree.problems.front();
      return unexpected(Failed{fmt::format(
          "cannot read the release DEST serves, so --prune cannot tell what it still needs: "
          "{}: {}; nothing was sent",
          problem.path, problem.message)});
    }
    return tree;
  }

  // The pack index of the release DEST serves now, when its manifest names one: pruning keeps its
  // packs.
  expected<std::optional<manifest::PackIndex>, Failed> replaced_packs(
      const std::optional<BakedTree>& replaced) {
    // Also the way out when replaced_release returned nothing, so without pruning no index is
    // fetched.
    if (!replaced || !replaced->packs) return std::nullopt;
    auto source = net::make_s3_tree_source(client_, options_.dest.prefix);
    auto index = manifest::load_pack_index(*source, *replaced->packs);
    if (!index) {
      return unexpected(Failed{fmt::format(
          "cannot read the pack index of the release DEST serves, so --prune cannot tell which "
          "packs it still needs: {}: {}; nothing was sent",
          replaced->packs->url, index.error())});
    }
    return std::optional(std::move(*index));
  }

  // The directory files of the release DEST serves now, when its manifest names a directory:
  // pruning keeps them.
  expected<std::optional<std::vector<PlannedUpload>>, Failed> replaced_directory(
      const std::optional<BakedTree>& replaced) {
    if (!replaced || !replaced->directory) return std::nullopt;
    auto source = net::make_s3_tree_source(client_, options_.dest.prefix);
    auto paths = manifest::directory_file_paths(*source, *replaced->directory);
    if (!paths) {
      return unexpected(Failed{fmt::format(
          "cannot read the directory of the release DEST serves, so --prune cannot tell which "
          "of its files it still needs: {}; nothing was sent",
          paths.error())});
    }
    std::vector<PlannedUpload> files;
    // Only the paths are known here, so the size is entered as 0; these files are already at DEST
    // and are not uploaded from this list.
    for (std::string& path : *paths) files.push_back({std::move(path), 0});
    return std::optional(std::move(files));
  }

  // The record DEST serves now: a signed SOURCE must be a later release, and pruning keeps what
  // it names. Read when DEST has one that differs from SOURCE's.
  expected<std::optional<manifest::ReleasePayload>, Failed> live_record(const Listing& listing) {
    const net::ListedObject* live = listing.find(manifest::RELEASE_RECORD_PATH);
    const auto ours = local_file(manifest::RELEASE_RECORD_PATH);
    // nullopt therefore means either that DEST has no record or that it has exactly SOURCE's.
    // check_signing relies on this to let the same signed release be published again.
    if (live == nullptr || (ours && live->etag == ours->md5)) return std::nullopt;
    auto source = net::make_s3_tree_source(client_, options_.dest.prefix);
    // The fetch is given the size limit for records along with the path.
    auto bytes = source->fetch({manifest::RELEASE_RECORD_PATH, manifest::MAX_RECORD_BYTES});
    if (!bytes) return unexpected(unreadable_live_record(bytes.error().message));
    auto record = manifest::read_release_unverified(*bytes);
    if (!record) return unexpected(unreadable_live_record(record.error()));
    return std::optional(std::move(*record));
  }

  static Failed unreadable_live_record(const std::string& why) {
    return {fmt::format("cannot read the release record DEST serves: {}: {}; nothing was sent",
                        manifest::RELEASE_RECORD_PATH, why)};
  }

  // Refuses what would take a signature away from DEST or offer clients an older release.
  expected<void, Failed> check_signing(const SourceRelease& source, const Listing& listing,
                                       const std::optional<manifest::ReleasePayload>& live) {
    // Asks the listing, not `live`: for an unsigned SOURCE without --prune, make_plan does not
    // read the record, so `live` is empty even when DEST has one.
    if (!source.record && listing.contains(manifest::RELEASE_RECORD_PATH) &&
        !options_.allow_unsigned) {
      return unexpected(Failed{fmt::format(
          "DEST serves a signed release ({}) but SOURCE is not signed: a release must not drop "
          "its signature unnoticed (--allow-unsigned publishes it anyway); nothing was sent",
          manifest::RELEASE_RECORD_PATH)});
    }
    // The version must rise strictly. With 7 at DEST, a different record numbered 7 or 6 is
    // refused and 8 passes. An identical record leaves `live` empty and skips this test.
    if (source.record && live && source.record->version <= live->version) {
      return unexpected(Failed{fmt::format(
          "SOURCE is release {}, not above release {} that DEST serves: clients that read that "
          "one would refuse this one as a rollback; nothing was sent",
          source.record->version, live->version)});
    }
    return {};
  }

  // Gathers what the planner needs: DEST's listing, SOURCE, and, for pruning, what the served
  // release refers to. This only reads from DEST, so an error at any step leaves it unchanged.
  expected<PublishPlan, Failed> make_plan(const SourceRelease& source) {
    ASSIGN_OR_RETURN(const Listing listing, list_dest());
    std::optional<manifest::ReleasePayload> live;
    // The live record matters to the version check and to pruning; an unsigned publish without
    // pruning saves the request.
    if (source.record || options_.prune) {
      ASSIGN_OR_RETURN(live, live_record(listing));
    }
    // Comes before the reads of the replaced release, so a refused publish does not fetch its
    // catalogs and pack index first.
    RETURN_IF_ERROR(check_signing(source, listing, live));
    ASSIGN_OR_RETURN(const std::optional<BakedTree> replaced, replaced_release(listing));
    ASSIGN_OR_RETURN(const std::optional<manifest::PackIndex> replaced_index,
                     replaced_packs(replaced));
    ASSIGN_OR_RETURN(const std::optional<std::vector<PlannedUpload>> replaced_files,
                     replaced_directory(replaced));
    PlanInput input{source.tree,
                    listing,
                    [this](const std::string& path) { return local_file(path); },
                    options_.links,
                    options_.prune,
                    replaced ? &*replaced : nullptr};
    // The optional inputs are passed as pointers, null when absent. Several point at locals of
    // this function, so the input must not be used after it returns.
    input.record = source.record ? &*source.record : nullptr;
    input.replaced_record = live ? &*live : nullptr;
    input.packs = source.packs ? &*source.packs : nullptr;
    input.replaced_packs = replaced_index ? &*replaced_index : nullptr;
    input.directory = source.directory ? &*source.directory : nullptr;
    input.replaced_directory = replaced_files ? &*replaced_files : nullptr;
    return make_publish_plan(input);
  }

  // Lists the steps in the order in which send and prune carry them out; a stage added or moved
  // there needs the same change here.
  int print_plan(const PublishPlan& plan) {
    progress::clear();
    auto upload = [&](const PlannedUpload& file) {
      std::cout << fmt::format("upload {} ({} bytes)\n", key(file.path), file.size);
    };
    for (const auto& file : plan.shards) upload(file);
    for (const auto& file : plan.packs) upload(file);
    for (const auto& file : plan.directory) upload(file);
    for (const auto& link : plan.links) {
      std::cout << fmt::format("copy {} -> {}\n", key(link.source), key(link.path));
    }
    for (const auto& file : plan.snapshots) upload(file);
    for (const auto& file : plan.indexes) upload(file);
    if (plan.manifest) upload(*plan.manifest);
    if (plan.record) upload(*plan.record);
    for (const auto& path : plan.deletions) std::cout << fmt::format("delete {}\n", key(path));
    const PlanTotals totals = plan_totals(plan);
    std::cout << fmt::format(
                     "publish: dry run: {} to upload ({} bytes), {} to copy, {} unchanged, {} to "
                     "delete; nothing was sent",
                     totals.uploads, totals.upload_bytes, totals.copies, plan.unchanged,
                     plan.deletions.size())
              << std::endl;
    return 0;
  }

  // Loads a file of SOURCE for its upload; a shard must still hold the bytes its name promises.
  net::BodyLoader loader(const std::string& path, const std::string& digest) const {
    // Captures copies of the path, size and digest, not the publisher. The file is read only when
    // the loader is called, so building a long list of requests does not load their bodies.
    return [file = local(path), size = local_size_hint(path),
            digest]() -> expected<net::Bytes, std::string> {
      ASSIGN_OR_RETURN(net::Bytes bytes, read_whole(file));
      // An empty digest turns off both checks, the size included. Otherwise the size is compared
      // first, which spares hashing a file whose length already differs.
      if (!digest.empty() && (bytes.size() != size ||
                              !manifest::digest_matches(digest, manifest::sha256_hex(bytes)))) {
        return unexpected(
            fmt::format("{} changed since it was verified", common::quoted_debug(file)));
      }
      return bytes;
    };
  }

  std::uint64_t local_size_hint(const std::string& path) const {
    // The 0 for an unknown path is harmless: send enters a path in the digests and the sizes
    // together, so such a path has no digest and the loader ignores its size.
    const auto it = shard_sizes_.find(path);
    return it == shard_sizes_.end() ? 0 : it->second;
  }

  // Runs one stage's requests; the first failure in request order is the one reported.
  expected<void, Failed> run_stage(std::string_view name, const std::vector<S3Request>& requests,
                                   const std::vector<std::uint64_t>& sizes, bool copies) {
    // An empty stage counts as success and shows no progress line.
    if (requests.empty()) return {};
    progress::stage(name, requests.size());
    // Requests may finish out of order, so failures are keyed by request index. If request 7 fails
    // before request 3, begin() still gives 3.
    std::map<std::size_t, std::string> failures;
    client_.run_all(requests, [&](std::size_t index, S3Result result) {
      if (!result) {
        failures.emplace(index, std::move(result).error().message);
        return false;
      }
      // Only successes reach the progress display and totals. The bytes counted are the sizes from
      // the plan, so `sizes` must match `requests` index by index.
      progress::transferred(sizes[index]);
      if (copies) {
        ++copied_;
      } else {
        ++uploaded_;
        uploaded_bytes_ += sizes[index];
      }
      return true;
    });
    if (!failures.empty()) return unexpected(Failed{failures.begin()->second});
    return {};
  }

  // Turns planned files into PUT requests with a parallel list of sizes. Files missing from
  // `digests` are sent without a content check, as happens for catalogs, the manifest and the
  // release record, whose stages pass an empty map.
  expected<void, Failed> upload_stage(std::string_view name,
                                      const std::vector<PlannedUpload>& files,
                                      const char* cache_control,
                                      const std::map<std::string, std::string>& digests) {
    std::vector<S3Request> requests;
    std::vector<std::uint64_t> sizes;
    for (const PlannedUpload& file : files) {
      const auto digest = digests.find(file.path);
      requests.push_back(net::put_object(
          key(file.path), loader(file.path, digest == digests.end() ? "" : digest->second),
          headers_for(file.path, cache_control)));
      sizes.push_back(file.size);
    }
    return run_stage(name, requests, sizes, false);
  }

  // Sends content before what refers to it: a client that reads the new manifest must find its
  // files already there. Each RETURN_IF_ERROR stops the later stages from starting. Both lookup
  // tables must be filled before the first upload_stage, because loader copies its size when the
  // request is built.
  expected<void, Failed> send(const SourceRelease& source, const PublishPlan& plan) {
    std::map<std::string, std::string> digests;
    for (const auto& resource : source.tree.resources) {
      // emplace keeps the first entry when several resources name the same shard.
      digests.emplace(resource.shard, resource.digest);
      shard_sizes_.emplace(resource.shard, resource.size);
    }
    if (source.record) {
      for (const auto& file : source.record->files) {
        const std::string copy = manifest::snapshot_path(file.sha256);
        digests.emplace(copy, file.sha256);
        shard_sizes_.emplace(copy, file.size);
      }
    }
    // packs/<sha256>.pack, packs/<sha256>.index, directory/<sha256>.root and .page are named by
    // their full digest
    const auto add_digest_named = [&](const std::vector<PlannedUpload>& files) {
      for (const PlannedUpload& file : files) {
        // The file name without its extension is the digest: "packs/ab12.pack" gives "ab12".
        digests.emplace(file.path, std::filesystem::path(file.path).stem().string());
        shard_sizes_.emplace(file.path, file.size);
      }
    };
    // Enters all of SOURCE's packs, whether or not the plan uploads them; entries for unchanged
    // files are simply not looked up.
    if (source.packs) add_digest_named(pack_files(source.tree, *source.packs));
    if (source.directory) add_digest_named(*source.directory);
    RETURN_IF_ERROR(upload_stage("publish shards", plan.shards, kImmutable, digests));
    RETURN_IF_ERROR(upload_stage("publish packs", plan.packs, kImmutable, digests));
    RETURN_IF_ERROR(upload_stage("publish directory", plan.directory, kImmutable, digests));
    std::vector<S3Request> copies;
    std::vector<std::uint64_t> sizes;
    for (const PlannedCopy& link : plan.links) {
      // S3 copies from an object already in the bucket, so this stage follows the uploads above.
      // The link is given no-cache headers of its own, unlike the immutable ones those uploads
      // carry.
      copies.push_back(net::copy_object(options_.dest.bucket, key(link.source), key(link.path),
                                        headers_for(link.path, kNoCache)));
      sizes.push_back(link.size);
    }
    RETURN_IF_ERROR(run_stage("publish links", copies, sizes, true));
    RETURN_IF_ERROR(upload_stage("publish snapshots", plan.snapshots, kImmutable, digests));
    RETURN_IF_ERROR(upload_stage("publish catalogs and boot pack", plan.indexes, kNoCache, {}));
    if (plan.manifest) {
      RETURN_IF_ERROR(upload_stage("publish manifest", {*plan.manifest}, kNoCache, {}));
    }
    // Set even when the plan has no manifest to upload, since everything up to the manifest is
    // then done too. From here a failure can only concern the release record, and run words its
    // note accordingly.
    manifest_sent_ = true;
    if (plan.record) {
      RETURN_IF_ERROR(upload_stage("publish release record", {*plan.record}, kNoCache, {}));
    }
    return {};
  }

  // DeleteObjects in batches of up to 1000 keys, one batch after the other.
  expected<void, Failed> prune(const std::vector<std::string>& paths) {
    for (std::size_t at = 0; at < paths.size(); at += kDeleteBatch) {
      progress::stage("publish: prune", paths.size());
      std::vector<std::string> keys;
      // The min stops the last batch at the end of the list: 2500 paths give batches of 1000, 1000
      // and 500.
      for (std::size_t i = at; i < std::min(paths.size(), at + kDeleteBatch); ++i) {
        keys.push_back(key(paths[i]));
      }
      auto answer = client_.run(net::delete_objects(keys));
      if (!answer) return unexpected(Failed{answer.error().message + " (manifest.json is live)"});
      // S3 can answer a DeleteObjects request with success and still list keys it could not
      // delete, so the answer's body is checked as well. Only the first such failure is reported,
      // and later batches are not tried.
      if (const auto failures = net::delete_failures(*answer); !failures.empty()) {
        return unexpected(Failed{fmt::format("delete {}: {} (manifest.json is live)",
                                             client_.display_name(""), failures.front())});
      }
      // Reached only when the whole batch went through, so a batch with failures adds nothing to
      // the count.
      deleted_ += keys.size();
    }
    return {};
  }

  // A reference to the caller's options, not a copy.
  const PublishOptions& options_;
  S3Client client_;
  std::map<std::string, std::optional<LocalFile>> local_files_;
  // Expected sizes by relative path, for packs, directory files and snapshots as well as shards.
  // Filled at the start of send.
  std::map<std::string, std::uint64_t> shard_sizes_;
  std::uint64_t uploaded_ = 0, uploaded_bytes_ = 0, copied_ = 0, deleted_ = 0;
  // Tells run which note to print when send fails: false means DEST's manifest was not confirmed
  // as replaced.
  bool manifest_sent_ = false;
};

}  // namespace

// The publisher is a temporary that lives until run returns, so its reference to `options` stays
// valid throughout.
int publish(const PublishOptions& options, net::S3Settings settings, const SourceRelease& source) {
  return Publisher(options, std::move(settings)).run(source);
}

}  // namespace wendlecrow::tools
