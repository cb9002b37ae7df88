/*
 * Builds the relative path of each kind of file in a tree from digests, labels and file ids, and
 * does the reverse in classify_path, which tells from a path alone what kind of file it names. The
 * two directions share the directory constants but spell out the name patterns separately, so a
 * changed digit count, letter case or extension in a builder needs the same change in the
 * classifier. Nothing here touches the file system; the functions work on text only.
 */
#include "wendlecrow/manifest/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "wendlecrow/common/text.hpp"

namespace wendlecrow::manifest {
namespace {

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// `name` is `digits` characters accepted by `member` followed by ".bin".
bool is_bin_name(std::string_view name, std::size_t digits, bool (*member)(char)) {
  // The exact size is tested first, so the range of `digits` characters lies inside the name; 64
  // digits need 68 characters.
  return name.size() == digits + 4 && name.ends_with(".bin") &&
         std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(digits), member);
}

bool is_prefix_dir_name(std::string_view name) {
  return name.size() == 2 && is_lower_hex(name[0]) && is_lower_hex(name[1]);
}

// Splits "a/b" into "a" and "b"; false when there is no '/'.
bool split_first(std::string_view path, std::string_view& head, std::string_view& rest) {
  // Only the first '/' counts: "a/b/c" gives "a" and "b/c". Without one, both outputs stay as they
  // were.
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  head = path.substr(0, slash);
  rest = path.substr(slash + 1);
  return true;
}

PathKind classify_in_shards(std::string_view inside) {
  std::string_view dir, name;
  if (!split_first(inside, dir, name)) {
    return is_bin_name(inside, 64, is_lower_hex) ? PathKind::FlatShard : PathKind::Other;
  }
  // Shards lie at most one directory deep, so a second '/' or an empty directory name fits no
  // kind.
  if (dir.empty() || name.find('/') != std::string_view::npos) return PathKind::Other;
  // A directory of two lower-case hex digits is taken as a prefix directory before links are
  // considered, so a link name inside "ab" is Other.
  if (is_prefix_dir_name(dir)) {
    return is_bin_name(name, 32, is_lower_hex) ? PathKind::PrefixedShard : PathKind::Other;
  }
  // The "0x" test must come first: substr(2) throws on a name shorter than two characters.
  const bool link = name.starts_with("0x") && is_bin_name(name.substr(2), 8, is_upper_hex);
  return link && dir != "." && dir != ".." ? PathKind::Link : PathKind::Other;
}

// A file named by its full digest, <64 hex><extension>, of the kind its extension gives:
// packs/<64 hex>.pack or .index, directory/<64 hex>.root or .page.
PathKind classify_by_extension(std::string_view inside,
                               std::initializer_list<std::pair<std::string_view, PathKind>> kinds) {
  for (const auto& [extension, kind] : kinds) {
    // Once ends_with holds, the subtraction cannot wrap. A stem containing '/' is no full digest,
    // so deeper paths end as Other.
    if (inside.ends_with(extension) &&
        is_full_digest(inside.substr(0, inside.size() - extension.size()))) {
      return kind;
    }
  }
  return PathKind::Other;
}

}  // namespace

std::string hex_encode_16(const ShardDigest& digest) {
  return common::hex_lower(digest.data(), digest.size());
}

// Makes the label a single path segment: "a/b" becomes "a-b". link_text depends on this, as it
// climbs only one level.
std::string namespace_slug(std::string_view label) {
  std::string slug(label);
  std::replace(slug.begin(), slug.end(), '/', '-');
  return slug;
}

std::string flat_shard_path(std::string_view sha256_hex) {
  return fmt::format("{}/{}.bin", SHARDS_DIR, sha256_hex);
}

std::string shard_prefix_dir(std::uint8_t first_byte) {
  return fmt::format("{}/{:02x}", SHARDS_DIR, first_byte);
}

// The directory is the first two digits of the name, the same one shard_prefix_dir gives for the
// digest's first byte.
std::string prefixed_shard_path(const ShardDigest& digest) {
  const std::string h = hex_encode_16(digest);
  return fmt::format("{}/{}/{}.bin", SHARDS_DIR, std::string_view(h).substr(0, 2), h);
}

std::string link_dir(std::string_view namespace_label) {
  return fmt::format("{}/{}", SHARDS_DIR, namespace_slug(namespace_label));
}

// Eight padded digits hold any 32-bit id, so all link names have the same length: 0xABCD gives
// 0x0000ABCD.bin.
std::string link_name(std::uint32_t file_id) { return fmt::format("0x{:08X}.bin", file_id); }

std::string link_path(std::string_view namespace_label, std::uint32_t file_id) {
  return fmt::format("{}/{}", link_dir(namespace_label), link_name(file_id));
}

// The target is relative to the directory that holds the link: ".." leads from link_dir up to
// SHARDS_DIR, and the rest matches prefixed_shard_path.
std::string link_text(const ShardDigest& digest) {
  const std::string h = hex_encode_16(digest);
  return fmt::format("../{}/{}.bin", std::string_view(h).substr(0, 2), h);
}

std::string catalog_path(std::string_view namespace_label) {
  return fmt::format("{}/{}.bin", CATALOGS_DIR, namespace_slug(namespace_label));
}

std::string staging_file_name(std::uint64_t pid, std::uint64_t sequence) {
  return fmt::format(".packsplit-{}-{}", pid, sequence);
}

std::string snapshot_path(std::string_view sha256_hex) {
  return fmt::format("{}/{}", SNAPSHOTS_DIR, sha256_hex);
}

std::string pack_path(const Sha256Digest& digest) {
  return fmt::format("{}/{}.pack", PACKS_DIR, common::hex_lower(digest.data(), digest.size()));
}

std::string pack_index_path(const Sha256Digest& digest) {
  return fmt::format("{}/{}.index", PACKS_DIR, common::hex_lower(digest.data(), digest.size()));
}

// Judges the text alone, so "a/../b" is refused although it would resolve to "b". A zero byte is
// refused because C file calls would end the path there.
bool is_inside_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  const auto segments = common::split_pieces(path, '/');
  return std::none_of(segments.begin(), segments.end(), [](std::string_view segment) {
    return segment.empty() || segment == "." || segment == "..";
  });
}

PathKind classify_path(std::string_view relative) {
  // The fixed names are compared whole before the split, since any other path without a '/' is
  // Other.
  if (relative == MANIFEST_PATH) return PathKind::Manifest;
  if (relative == BOOT_PACK_PATH) return PathKind::BootPack;
  if (relative == RELEASE_RECORD_PATH) return PathKind::ReleaseRecord;
  std::string_view top, inside;
  if (!split_first(relative, top, inside)) return PathKind::Other;
  if (top == SHARDS_DIR) return classify_in_shards(inside);
  if (top == SNAPSHOTS_DIR) {
    return is_full_digest(inside) ? PathKind::SnapshotCopy : PathKind::Other;
  }
  if (top == PACKS_DIR) {
    return classify_by_extension(inside,
                                 {{".pack", PathKind::Pack}, {".index", PathKind::PackIndex}});
  }
  if (top == DIRECTORY_DIR) {
    return classify_by_extension(
        inside, {{".root", PathKind::DirectoryRoot}, {".page", PathKind::DirectoryPage}});
  }
  // More than four characters means that at least one stands before ".bin".
  const bool catalog = top == CATALOGS_DIR && inside.size() > 4 && inside.ends_with(".bin") &&
                       inside.find('/') == std::string_view::npos;
  return catalog ? PathKind::Catalog : PathKind::Other;
}

}  // namespace wendlecrow::manifest
