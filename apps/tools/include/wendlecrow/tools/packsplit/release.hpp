// The release stage of a signed bake (--sign-key). It runs after manifest.json is written: each
// file a reader needs before any shard (manifest.json, the catalogs, the boot pack) is copied to
// snapshots/<sha256>, then release.json, which names them by SHA-256 and size, is signed and
// written last. A reader holding a record thus finds exactly its files under their digest names
// while a later bake replaces the fixed names. Without --sign-key the stage does nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "wendlecrow/manifest/release_record.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/options.hpp"
#include "wendlecrow/tools/packsplit/output_tree.hpp"

namespace wendlecrow::tools {

// What can be checked before a signed bake starts, so that it fails before writing anything:
// the key file (readable, private to its owner, an Ed25519 key) and the version against the
// output directory's release.json.
expected<void, ToolError> check_release_signing(const PacksplitOptions& options);

// What an unsigned bake (no --sign-key) checks before it starts: that the output directory holds
// no release record. A record left beside the files an unsigned bake replaces would go on naming
// their old digests, and clients that check signatures would keep reading the old release from
// its snapshots. Refused, before anything is written, with `"DIR" holds a signed release
// ("DIR/release.json") but this bake is not signed: ...; nothing was written`.
expected<void, ToolError> check_unsigned_bake(const PacksplitOptions& options);

// The stage itself (nothing without --sign-key). The version is --release-version, else the
// previous record's + 1, else 1; one not above the previous record's is refused:
// "release version N is not above M, the version of "DIR/release.json"".
expected<void, ToolError> write_release(const PacksplitOptions& options, OutputTree& tree);

// The payload of the record in `output` (no signature check: the bake's own directory), nullopt
// when there is none. Fails with `release record "DIR/release.json" cannot be read: ...`.
expected<std::optional<manifest::ReleasePayload>, ToolError> read_release_record(
    const std::filesystem::path& output);

// "packsplit: signed release N with key ID" (", expires YYYY-MM-DDTHH:MM:SSZ"), from the record
// in `output`.
expected<std::string, ToolError> release_line(const std::filesystem::path& output);

}  // namespace wendlecrow::tools
