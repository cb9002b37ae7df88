// Writes the paged directory's files. Little-endian, unsigned LEB128 ("varint"), no padding:
//
//   root       "WCDR" 01 00 00 00
//              area tree: u8 depth, page list
//              varint namespace count, per namespace (ascending): label, u8 depth, page list
//   page       "WCDP" 01 kind 00 00, then by kind:
//     1 index          u8 tree (0 area, 1 namespace), u8 level, label (namespace trees only),
//                      page list
//     2 area leaf      entries, varint landblock count, per landblock (ascending code):
//                      varint code delta, varint count, varint positions (first, then deltas)
//     3 resource leaf  entries
//
//   page list  varint count, per ref: varint first key minus the previous ref's last key (the
//              first ref: its first key), varint last minus first, varint size, sha256[32]
//   entries    u8 namespace count, labels; varint pack count, per pack: sha256[32], varint size;
//              per namespace: varint count, per entry: varint file id delta, digest[16],
//              varint size, varint location (0 the shard, p + 1 pack p), varint offset if packed
//   label      u8 length, the label's bytes
#include "wendlecrow/manifest/directory.hpp"

#include <fmt/format.h>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/layout.hpp"

namespace wendlecrow::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The 8 bytes every file begins with: magic, version, the page's kind (reserved, 0, in the root)
// and two reserved bytes.
void append_header(Bytes& out, std::span<const std::uint8_t, 4> magic, std::uint8_t kind) {
  common::append_bytes(out, magic);
  out.push_back(DIRECTORY_VERSION);
  out.push_back(kind);
  common::append_le<std::uint16_t>(out, 0);
}

void append_label(Bytes& out, const std::string& label) {
  out.push_back(static_cast<std::uint8_t>(label.size()));
  out.insert(out.end(), label.begin(), label.end());
}

void append_page_list(Bytes& out, const std::vector<PageRef>& refs) {
  common::append_leb128(out, refs.size());
  std::uint32_t previous_last = 0;
  for (const PageRef& ref : refs) {
    common::append_leb128(out, ref.first - previous_last);
    common::append_leb128(out, ref.last - ref.first);
    common::append_leb128(out, ref.size);
    common::append_bytes(out, ref.sha256);
    previous_last = ref.last;
  }
}

void append_tree(Bytes& out, const PageList& pages) {
  out.push_back(pages.depth);
  append_page_list(out, pages.refs);
}

void append_entry(Bytes& out, const DirectoryEntry& entry, std::uint32_t previous_id) {
  common::append_leb128(out, entry.file_id - previous_id);
  common::append_bytes(out, entry.digest);
  common::append_leb128(out, entry.size);
  common::append_leb128(out, entry.pack ? std::uint64_t{*entry.pack} + 1 : 0);
  if (entry.pack) common::append_leb128(out, entry.offset);
}

void append_entries(Bytes& out, const LeafEntries& leaf) {
  out.push_back(static_cast<std::uint8_t>(leaf.namespaces.size()));
  for (const EntryNamespace& names : leaf.namespaces) append_label(out, names.label);
  common::append_leb128(out, leaf.packs.size());
  for (const PackRecord& pack : leaf.packs) {
    common::append_bytes(out, pack.sha256);
    common::append_leb128(out, pack.size);
  }
  for (const EntryNamespace& names : leaf.namespaces) {
    common::append_leb128(out, names.entries.size());
    std::uint32_t previous_id = 0;
    for (const DirectoryEntry& entry : names.entries) {
      append_entry(out, entry, previous_id);
      previous_id = entry.file_id;
    }
  }
}

// Every ascending list of the files is written as differences from its previous item.
void append_ascending(Bytes& out, const std::vector<std::uint32_t>& values) {
  std::uint32_t previous = 0;
  for (const std::uint32_t value : values) {
    common::append_leb128(out, value - previous);
    previous = value;
  }
}

void append_page_body(Bytes& out, const IndexPage& page) {
  out.push_back(static_cast<std::uint8_t>(page.tree));
  out.push_back(page.level);
  if (page.tree == DirectoryTree::resource) append_label(out, page.label);
  append_page_list(out, page.refs);
}

void append_page_body(Bytes& out, const AreaLeaf& leaf) {
  append_entries(out, leaf.entries);
  common::append_leb128(out, leaf.landblocks.size());
  std::uint16_t previous_code = 0;
  for (const AreaLandblock& landblock : leaf.landblocks) {
    common::append_leb128(out, static_cast<std::uint16_t>(landblock.code - previous_code));
    common::append_leb128(out, landblock.positions.size());
    append_ascending(out, landblock.positions);
    previous_code = landblock.code;
  }
}

void append_page_body(Bytes& out, const ResourceLeaf& leaf) { append_entries(out, leaf.entries); }

PageKind kind_of(const IndexPage&) { return PageKind::index; }
PageKind kind_of(const AreaLeaf&) { return PageKind::area_leaf; }
PageKind kind_of(const ResourceLeaf&) { return PageKind::resource_leaf; }

std::string digest_file(const Sha256Digest& sha256, const char* extension) {
  return fmt::format("{}/{}.{}", DIRECTORY_DIR, common::hex_lower(sha256.data(), sha256.size()),
                     extension);
}

}  // namespace

std::string directory_root_path(const Sha256Digest& sha256) { return digest_file(sha256, "root"); }

std::string directory_page_path(const Sha256Digest& sha256) { return digest_file(sha256, "page"); }

std::vector<std::uint8_t> encode_directory_root(const DirectoryRoot& root) {
  Bytes out;
  append_header(out, DIRECTORY_ROOT_MAGIC, 0);
  append_tree(out, root.area);
  common::append_leb128(out, root.namespaces.size());
  for (const NamespaceTree& tree : root.namespaces) {
    append_label(out, tree.label);
    append_tree(out, tree.pages);
  }
  return out;
}

std::vector<std::uint8_t> encode_directory_page(const DirectoryPage& page) {
  Bytes out;
  std::visit(
      [&](const auto& body) {
        append_header(out, DIRECTORY_PAGE_MAGIC, static_cast<std::uint8_t>(kind_of(body)));
        append_page_body(out, body);
      },
      page);
  return out;
}

}  // namespace wendlecrow::manifest
