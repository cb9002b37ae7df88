/*
 * Turns a finished bake into a signed release and guards the steps from one release to the next.
 * write_release loads the key, picks a version, reads the baked tree back from disk, copies each
 * named file to its digest name and writes the signed record last. The record in the output
 * directory is the state carried between bakes: its version is the floor for the next one.
 * check_release_signing and check_unsigned_bake give the refusals without writing anything, and
 * release_line reads the record back for a summary line. Failures travel as ToolError values.
 */
#include "wendlecrow/tools/packsplit/release.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/release_record.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/tools/key_files.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::ReleaseFile;
using manifest::ReleasePayload;

// Dereferences options.sign_key without testing it, so the option must be set by the time this is
// called; write_release returns early when it is not.
expected<manifest::Ed25519PrivateKey, ToolError> signing_key(const PacksplitOptions& options) {
  auto key = read_private_key_file(*options.sign_key);
  if (!key) return validation_error(std::move(key).error());
  return std::move(*key);
}

// The bytes of the record in `output`, if there is one.
expected<std::optional<std::vector<std::uint8_t>>, ToolError> record_bytes(
    const std::filesystem::path& output) {
  const std::filesystem::path path = output / manifest::RELEASE_RECORD_PATH;
  auto file = common::File::open_read(path);
  // ENOENT alone means that there is no record yet. Another open error, such as a refused
  // permission, is reported, since taking it for a missing record would restart the version count
  // at 1.
  if (!file && file.error().code == ENOENT) return std::optional<std::vector<std::uint8_t>>();
  if (!file) return io_failure("open release record", path, file.error());
  auto bytes = file->read_all();
  if (!bytes) return io_failure("read release record", path, bytes.error());
  return std::optional(std::move(*bytes));
}

// Gives read_release_record and release_line the same wording for a record that is there but does
// not decode, and release_line also for a missing one.
unexpected<ToolError> unreadable_record(const std::filesystem::path& output,
                                        const std::string& why) {
  return validation_error(fmt::format("release record {} cannot be read: {}",
                                      common::quoted_debug(output / manifest::RELEASE_RECORD_PATH),
                                      why));
}

// A missing record counts as version 0, so a first release defaults to 1. With version 7 on disk
// the default is 8, an explicit 12 is accepted and an explicit 7 is refused.
expected<std::uint64_t, ToolError> next_version(const PacksplitOptions& options) {
  // A record that cannot be read is an error: its version cannot be compared with.
  ASSIGN_OR_RETURN(const auto previous, read_release_record(options.output));
  const std::uint64_t last = previous ? previous->version : 0;
  const std::uint64_t version = options.release_version.value_or(last + 1);
  // Equal is refused too, so two releases never share a version. This also stops an explicit 0
  // when there is no record, as 0 is not above 0.
  if (version <= last) {
    return validation_error(
        fmt::format("release version {} is not above {}, the version of {}", version, last,
                    common::quoted_debug(options.output / manifest::RELEASE_RECORD_PATH)));
  }
  // Applies to the default as well: once the last version equals the largest, last + 1 ends here.
  if (version > manifest::MAX_RELEASE_NUMBER) {
    return validation_error(fmt::format("release version {} is above the largest, {}", version,
                                        manifest::MAX_RELEASE_NUMBER));
  }
  return version;
}

// What the record names: manifest.json, the boot pack and the catalogs, as the bake just wrote
// them and the manifest lists them, ascending by path.
expected<std::vector<std::string>, ToolError> named_paths(const OutputTree& tree) {
  // The tree is loaded from the files on disk, not from what the bake holds in memory, so the
  // record describes what was really written.
  const auto source = manifest::open_directory_source(tree.root().string());
  const manifest::BakedTree baked = manifest::load_tree(*source);
  // One problem is enough to refuse the signature; the first is reported and the others are
  // dropped.
  if (!baked.problems.empty()) {
    return validation_error(fmt::format("sign release: {}: {}", baked.problems.front().path,
                                        baked.problems.front().message));
  }
  std::vector<std::string> paths = {manifest::MANIFEST_PATH, baked.boot_url};
  paths.insert(paths.end(), baked.catalogs.begin(), baked.catalogs.end());
  // Sorting makes the order of the payload's files depend on their names alone, not on the order
  // in which the manifest lists the catalogs.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Reads the file at `relative`, puts its copy at its digest name and describes it for the record.
expected<ReleaseFile, ToolError> snapshot(OutputTree& tree, const std::string& relative) {
  const std::filesystem::path path = tree.path(relative);
  auto file = common::File::open_read(path);
  if (!file) return io_failure("open", path, file.error());
  // Size, digest and copy all come from this one read, so they agree with each other even if the
  // file changes afterwards.
  auto bytes = file->read_all();
  if (!bytes) return io_failure("read", path, bytes.error());
  ReleaseFile named{relative, bytes->size(), manifest::sha256_hex(*bytes)};
  const std::filesystem::path copy = tree.path(manifest::snapshot_path(named.sha256));
  auto written = tree.write_file(copy, *bytes);
  if (!written) return io_failure("write", copy, written.error().error);
  return named;
}

expected<void, ToolError> write_record(OutputTree& tree, const std::string& record) {
  const std::filesystem::path path = tree.path(manifest::RELEASE_RECORD_PATH);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
  auto written = tree.write_file(path, std::span(bytes, record.size()));
  if (!written) return io_failure("write", path, written.error().error);
  return {};
}

}  // namespace

// Has three outcomes: no file gives an empty optional, bytes that do not decode give an error, and
// otherwise the payload is returned. No key is passed to the decoder, so callers get what the
// record says of itself.
expected<std::optional<ReleasePayload>, ToolError> read_release_record(
    const std::filesystem::path& output) {
  ASSIGN_OR_RETURN(const auto bytes, record_bytes(output));
  if (!bytes) return std::optional<ReleasePayload>();
  auto payload = manifest::read_release_unverified(*bytes);
  if (!payload) return unreadable_record(output, payload.error());
  return std::optional<ReleasePayload>(std::move(*payload));
}

// Runs the two steps that write_release starts with and drops their results, so a bad key or
// version shows up without a tree to sign. options.sign_key must be set. write_release computes
// both again from the state it finds then.
expected<void, ToolError> check_release_signing(const PacksplitOptions& options) {
  RETURN_IF_ERROR(signing_key(options));
  RETURN_IF_ERROR(next_version(options));
  return {};
}

expected<void, ToolError> check_unsigned_bake(const PacksplitOptions& options) {
  const std::filesystem::path record = options.output / manifest::RELEASE_RECORD_PATH;
  // Whatever the path holds counts, unread: a reader would try it as the record.
  struct stat info {};
  // lstat does not follow links, so a dangling link at the record's path stops the bake as well.
  if (::lstat(record.c_str(), &info) != 0) return {};
  return validation_error(fmt::format(
      "{} holds a signed release ({}) but this bake is not signed: a release must not drop its "
      "signature unnoticed (bake with --sign-key, or remove {} first to bake an unsigned "
      "release); nothing was written",
      common::quoted_debug(options.output), common::quoted_debug(record),
      common::quoted_debug(record)));
}

expected<void, ToolError> write_release(const PacksplitOptions& options, OutputTree& tree) {
  // An unsigned bake is a success here, with no snapshot and no record written.
  if (!options.sign_key) return {};
  ASSIGN_OR_RETURN(const auto key, signing_key(options));
  ReleasePayload payload;
  ASSIGN_OR_RETURN(payload.version, next_version(options));
  // From the clock, not SOURCE_DATE_EPOCH: an expiry is a promise about real time.
  if (options.expires_after) payload.expires = common::unix_seconds_now() + *options.expires_after;
  ASSIGN_OR_RETURN(const auto paths, named_paths(tree));
  const std::filesystem::path snapshots = tree.path(manifest::SNAPSHOTS_DIR);
  if (auto made = tree.create_dir_all(snapshots); !made) {
    return io_failure("create snapshots dir", snapshots, made.error());
  }
  for (const std::string& path : paths) {
    ASSIGN_OR_RETURN(auto file, snapshot(tree, path));
    payload.files.push_back(std::move(file));
  }
  // The payload is encoded first and the signature is made over those bytes. The record goes last,
  // so a failed snapshot returns before the earlier record is touched.
  return write_record(
      tree, manifest::encode_release_record(manifest::encode_release_payload(payload), key));
}

// Decodes in two steps because the key id sits in the envelope while version and expiry sit in the
// payload. A missing record is an error here, unlike in read_release_record, since there is then
// no release to describe.
expected<std::string, ToolError> release_line(const std::filesystem::path& output) {
  ASSIGN_OR_RETURN(const auto bytes, record_bytes(output));
  if (!bytes) return unreadable_record(output, "missing");
  auto envelope = manifest::decode_release_envelope(*bytes);
  if (!envelope) return unreadable_record(output, envelope.error());
  auto payload = manifest::decode_release_payload(envelope->payload);
  if (!payload) return unreadable_record(output, payload.error());
  std::string line =
      fmt::format("packsplit: signed release {} with key {}", payload->version, envelope->key_id);
  if (payload->expires) line += ", expires " + common::format_iso_8601(*payload->expires);
  return line;
}

}  // namespace wendlecrow::tools
