// Reads the paged directory's files back (layout in directory.cpp). Every rule a file keeps on its
// own is checked here, and a refusal names the item and where it lies: "entry 12 of "eor/cell":
// file id 0x00010005 at offset 300 does not ascend". The magic and version come before any other
// field; every count is checked against the bytes left before anything is reserved, so a forged
// count allocates nothing; and every varint must be in its shortest form, so that a file the reader
// accepts is exactly what the writer makes of what it read.
#include <fmt/format.h>

#include <algorithm>

#include "directory_cursor.hpp"
#include "reader_limits.hpp"
#include "wendlecrow/manifest/directory.hpp"

namespace wendlecrow::manifest {
namespace {

// The fewest bytes an item can take, to check a count against what is left.
constexpr std::size_t MIN_REF_BYTES = 3 + 32;                      // three varints, a digest
// The shortest label is a length byte and one character, and a page list is a count byte and its
// refs. One ref is counted because a namespace tree must have depth 1 or more, which rules out an
// empty list. That makes 2 + 1 + 1 + 35 = 39 bytes.
constexpr std::size_t MIN_TREE_BYTES = 2 + 1 + 1 + MIN_REF_BYTES;  // label, depth, one ref
constexpr std::size_t MIN_PACK_BYTES = 32 + 1;                     // digest, size
// The offset is not counted, because an entry that lies in the shard has none. Counting it would
// refuse valid leaves.
constexpr std::size_t MIN_ENTRY_BYTES = 1 + 16 + 1 + 1;            // id, digest, size, location
constexpr std::size_t MIN_LANDBLOCK_BYTES = 3;                     // code, count, a position
constexpr std::uint8_t INDEX_LEVEL_MAX = DIRECTORY_MAX_DEPTH - 1;
// The count is a single byte, so for an area leaf this bound refuses nothing but 0.
constexpr std::size_t NAMESPACES_IN_AREA_LEAF_MAX = 255;

// The 8 bytes every file begins with, whose bytes from `reserved_from` on are 0, and the file's
// length limit.
Result<void> check_header(std::span<const std::uint8_t> bytes,
                          std::span<const std::uint8_t, 4> magic, std::size_t reserved_from,
                          const char* file, std::size_t max_bytes) {
  // The length is tested first because the comparisons below read the header's bytes without
  // looking at the size again.
  if (bytes.size() < DIRECTORY_HEADER_SIZE) {
    return Error(fmt::format("{} bytes cannot hold the {}-byte header", bytes.size(),
                             DIRECTORY_HEADER_SIZE));
  }
  if (!std::equal(magic.begin(), magic.end(), bytes.begin())) {
    return Error(fmt::format("not a directory {} (bad magic)", file));
  }
  // The version is tested before the reserved bytes and the length limit, so that a file of
  // another version is reported as that and not as a breach of this version's rules.
  if (bytes[4] != DIRECTORY_VERSION) {
    return Error(fmt::format("unknown directory version {}, this build reads {}", bytes[4],
                             DIRECTORY_VERSION));
  }
  // The root passes 5, as its kind byte is reserved too, so bytes 5 to 7 must be 0. A page passes
  // 6, and its byte 5 is left for read_page_body to judge.
  const auto reserved = bytes.subspan(reserved_from, DIRECTORY_HEADER_SIZE - reserved_from);
  if (std::any_of(reserved.begin(), reserved.end(), [](std::uint8_t byte) { return byte != 0; })) {
    return Error("reserved header bytes are not zero");
  }
  if (bytes.size() > max_bytes) {
    return Error(
        fmt::format("{} bytes, more than the {} a {} may have", bytes.size(), max_bytes, file));
  }
  return {};
}

// A page list: refs ascending by key range, each range inside the tree's keys; in a namespace
// tree the ranges do not touch, in the area tree a ref may begin with the previous one's last key.
template <class Where>
Result<std::vector<PageRef>> read_page_list(DirectoryCursor& reader, DirectoryTree tree,
                                            const Where& list) {
  const std::uint32_t max = key_max(tree);
  ASSIGN_OR_RETURN(const std::uint64_t count, reader.count(list, "refs", MIN_REF_BYTES));
  std::vector<PageRef> refs;
  // The count has passed the test against MIN_REF_BYTES, so the memory reserved stays in
  // proportion to the file: with 70 bytes left after the count, at most 2 refs get this far.
  refs.reserve(count);
  std::uint32_t previous_last = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto where = [&] { return fmt::format("ref {} of {}", i, list()); };
    const std::size_t at = reader.offset();
    ASSIGN_OR_RETURN(const std::uint64_t delta, reader.varint(where, "first key", max));
    // The room left is compared, not the sum, so the 32-bit addition below cannot wrap or leave
    // the tree's keys. In the area tree, a previous last key of 0xFFF0 leaves room for 15, and a
    // delta of 16 is refused.
    if (delta > max - previous_last) {
      return Error(fmt::format("{}: first key {} + {} at offset {} is above {}", where(),
                               key_text(tree, previous_last), delta, at, key_text(tree, max)));
    }
    PageRef ref;
    ref.first = previous_last + static_cast<std::uint32_t>(delta);
    // The first ref's delta is its key itself, so 0 is valid there. Later, 0 means that the ref
    // begins on the previous one's last key: after 0x0010 to 0x0020, a delta of 0 gives 0x0020,
    // which only the area tree allows.
    if (i > 0 && delta == 0 && tree == DirectoryTree::resource) {
      return Error(fmt::format("{}: first key {} at offset {} is not above the previous ref's last",
                               where(), key_text(tree, ref.first), at));
    }
    const std::size_t span_at = reader.offset();
    ASSIGN_OR_RETURN(const std::uint64_t span, reader.varint(where, "key span", max));
    // A span of 0 is valid and means a range of one key. The test has the same form as the one for
    // the first key, so the last key cannot wrap either.
    if (span > max - ref.first) {
      return Error(fmt::format("{}: last key {} + {} at offset {} is above {}", where(),
                               key_text(tree, ref.first), span, span_at, key_text(tree, max)));
    }
    ref.last = ref.first + static_cast<std::uint32_t>(span);
    const std::size_t size_at = reader.offset();
    ASSIGN_OR_RETURN(ref.size, reader.varint(where, "size", DIRECTORY_PAGE_MAX_BYTES));
    // Each page begins with a header, so a smaller size could not belong to a page that
    // check_header accepts.
    if (ref.size < DIRECTORY_HEADER_SIZE) {
      return Error(fmt::format("{}: size {} at offset {} is below {}", where(), ref.size, size_at,
                               DIRECTORY_HEADER_SIZE));
    }
    ASSIGN_OR_RETURN(const auto sha256, reader.take(ref.sha256.size(), where, "digest"));
    std::copy(sha256.begin(), sha256.end(), ref.sha256.begin());
    // The next delta counts from the end of this range, as in append_page_list. Deltas are
    // unsigned, so a ref that begins before the previous range ends cannot even be written down.
    previous_last = ref.last;
    refs.push_back(ref);
  }
  return refs;
}

// A root's tree: a byte of depth, then its page list; depth 0 exactly when there are no refs.
template <class Where>
Result<PageList> read_tree(DirectoryCursor& reader, DirectoryTree tree, std::uint8_t min_depth,
                           const Where& where) {
  PageList pages;
  const std::size_t at = reader.offset();
  ASSIGN_OR_RETURN(pages.depth, reader.byte(where, "depth"));
  // The area tree passes a min_depth of 0 and may be empty. A namespace tree passes 1, and with
  // the test of depth against refs below this means that it has at least one page.
  if (pages.depth < min_depth || pages.depth > DIRECTORY_MAX_DEPTH) {
    return Error(fmt::format("{}: depth {} at offset {} is not {} to {}", where(), pages.depth, at,
                             min_depth, DIRECTORY_MAX_DEPTH));
  }
  ASSIGN_OR_RETURN(pages.refs, read_page_list(reader, tree, where));
  if ((pages.depth == 0) != pages.refs.empty()) {
    return Error(fmt::format("{}: depth {} with {} refs", where(), pages.depth, pages.refs.size()));
  }
  return pages;
}

// The order is strict, so a repeated label is refused as well. Strings compare byte by byte as
// unsigned values, which puts "B" before "a" and a label before any longer one that starts with
// it.
template <class Where>
Result<void> check_ascending(const std::string& previous, const std::string& label, bool first,
                             const Where& where) {
  if (first || previous < label) return {};
  return Error(fmt::format("{}: label {} does not ascend after {}", where(), label_text(label),
                           label_text(previous)));
}

Result<std::vector<NamespaceTree>> read_namespace_trees(DirectoryCursor& reader) {
  const auto root = [] { return std::string("the root"); };
  ASSIGN_OR_RETURN(const std::uint64_t count, reader.count(root, "namespaces", MIN_TREE_BYTES));
  std::vector<NamespaceTree> trees;
  trees.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto where = [&] { return fmt::format("namespace {}", i); };
    NamespaceTree tree;
    ASSIGN_OR_RETURN(tree.label, reader.label(where));
    RETURN_IF_ERROR(check_ascending(i > 0 ? trees.back().label : "", tree.label, i == 0, where));
    // From here on the label is known, so messages name the tree by it instead of by its index.
    // The lambda refers to the local tree, which is why the tree is moved into the list only after
    // read_tree has returned.
    const auto tree_name = [&] { return fmt::format("the tree of {}", label_text(tree.label)); };
    ASSIGN_OR_RETURN(tree.pages, read_tree(reader, DirectoryTree::resource, 1, tree_name));
    trees.push_back(std::move(tree));
  }
  return trees;
}

Result<IndexPage> read_index_page(DirectoryCursor& reader) {
  const auto page = [] { return std::string("the index page"); };
  IndexPage index;
  const std::size_t tree_at = reader.offset();
  ASSIGN_OR_RETURN(const std::uint8_t tree, reader.byte(page, "tree"));
  // The byte is tested before the cast, so index.tree holds one of the two named values. The code
  // after it relies on this when it takes whatever is not the one tree to be the other.
  if (tree > static_cast<std::uint8_t>(DirectoryTree::resource)) {
    return Error(
        fmt::format("the index page: tree {} at offset {} is neither 0 (the area tree) "
                    "nor 1 (a namespace tree)",
                    tree, tree_at));
  }
  index.tree = static_cast<DirectoryTree>(tree);
  const std::size_t level_at = reader.offset();
  ASSIGN_OR_RETURN(index.level, reader.byte(page, "level"));
  // Level 0 is refused because leaves have page kinds of their own. In check_page_fits an index
  // page of level 0 would look like a leaf.
  if (index.level < 1 || index.level > INDEX_LEVEL_MAX) {
    return Error(fmt::format("the index page: level {} at offset {} is not 1 to {}", index.level,
                             level_at, INDEX_LEVEL_MAX));
  }
  // An index page of the area tree has no label in the file, and its label stays empty. The level
  // must be read before this, as the writer puts it ahead of the label.
  if (index.tree == DirectoryTree::resource) {
    ASSIGN_OR_RETURN(index.label, reader.label(page));
  }
  const auto list = [&] {
    return index.tree == DirectoryTree::area
               ? std::string("the index page")
               : fmt::format("the index page of {}", label_text(index.label));
  };
  ASSIGN_OR_RETURN(index.refs, read_page_list(reader, index.tree, list));
  // Without refs the page would cover no keys, and no parent's ref could describe it.
  if (index.refs.empty()) return Error(fmt::format("{}: no refs", list()));
  return index;
}

Result<std::vector<PackRecord>> read_packs(DirectoryCursor& reader) {
  const auto leaf = [] { return std::string("the leaf"); };
  ASSIGN_OR_RETURN(const std::uint64_t count, reader.count(leaf, "packs", MIN_PACK_BYTES));
  std::vector<PackRecord> packs;
  packs.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto where = [&] { return fmt::format("pack {}", i); };
    const std::size_t at = reader.offset();
    PackRecord pack;
    ASSIGN_OR_RETURN(const auto sha256, reader.take(pack.sha256.size(), where, "digest"));
    std::copy(sha256.begin(), sha256.end(), pack.sha256.begin());
    // Digests compare byte by byte from the front, and an equal one is refused too, so a leaf
    // lists each pack once and has one fixed order for them.
    if (i > 0 && !(packs.back().sha256 < pack.sha256)) {
      return Error(fmt::format("{}: digest at offset {} does not ascend", where(), at));
    }
    // This size is the bound that read_entry later holds each packed entry's bytes against, so the
    // packs must be read before the entries.
    ASSIGN_OR_RETURN(pack.size, reader.varint(where, "size", MAX_SIZE));
    packs.push_back(pack);
  }
  return packs;
}

// One entry: where its bytes lie, a pack of the leaf (which it marks as named) or its shard.
template <class Where>
Result<DirectoryEntry> read_entry(DirectoryCursor& reader, const std::vector<PackRecord>& packs,
                                  std::vector<bool>& named, std::optional<std::uint32_t> previous,
                                  const Where& where) {
  DirectoryEntry entry;
  const std::size_t at = reader.offset();
  ASSIGN_OR_RETURN(const std::uint64_t delta, reader.varint(where, "file id", RESOURCE_KEY_MAX));
  const std::uint32_t base = previous.value_or(0);
  // This keeps the addition below within 32 bits. After file id 0xFFFFFFFE, a delta of 1 is the
  // largest that passes.
  if (delta > RESOURCE_KEY_MAX - base) {
    return Error(fmt::format("{}: file id 0x{:08X} + {} at offset {} is above 0xFFFFFFFF", where(),
                             base, delta, at));
  }
  entry.file_id = base + static_cast<std::uint32_t>(delta);
  // An empty previous marks the first entry of a namespace, whose delta is the file id itself and
  // may be 0. After that, 0 would repeat an id: 0x00010003 and a delta of 2 give 0x00010005, a
  // delta of 0 gives 0x00010003 again.
  if (previous && delta == 0) {
    return Error(fmt::format("{}: file id 0x{:08X} at offset {} does not ascend", where(),
                             entry.file_id, at));
  }
  ASSIGN_OR_RETURN(const auto digest, reader.take(entry.digest.size(), where, "digest"));
  std::copy(digest.begin(), digest.end(), entry.digest.begin());
  ASSIGN_OR_RETURN(entry.size, reader.varint(where, "size", MAX_SIZE));
  const std::size_t location_at = reader.offset();
  ASSIGN_OR_RETURN(const std::uint64_t location, reader.varint(where, "location", UINT32_MAX));
  // An entry in the shard ends here, with no offset in the file to read. Its size may be 0, unlike
  // that of a packed entry.
  if (location == 0) return entry;
  // Locations of packs are one higher than their indexes, so a location equal to the number of
  // packs is still valid: with 3 packs, location 3 names pack 2.
  if (location > packs.size()) {
    return Error(fmt::format("{}: location {} at offset {} names pack {}, but the leaf has {}",
                             where(), location, location_at, location - 1, packs.size()));
  }
  entry.pack = static_cast<std::uint32_t>(location - 1);
  ASSIGN_OR_RETURN(entry.offset, reader.varint(where, "offset", UINT64_MAX));
  const std::uint64_t pack_size = packs[*entry.pack].size;
  // The offset can be any 64-bit value, so offset + size could wrap. Testing the offset first
  // keeps the subtraction from going below 0, and the size is then held against what is left: in a
  // pack of 100 bytes, offset 90 leaves room for size 10 but not for 11.
  if (entry.size == 0 || entry.offset > pack_size || entry.size > pack_size - entry.offset) {
    return Error(fmt::format("{}: bytes {}+{} do not lie inside pack {} ({} bytes)", where(),
                             entry.offset, entry.size, *entry.pack, pack_size));
  }
  // The mark lets read_entries find packs that no entry uses. The index is known to be in range
  // from the test of the location.
  named[*entry.pack] = true;
  return entry;
}

Result<std::vector<DirectoryEntry>> read_namespace_entries(DirectoryCursor& reader,
                                                           const std::string& label,
                                                           const std::vector<PackRecord>& packs,
                                                           std::vector<bool>& named) {
  const auto names = [&] { return fmt::format("namespace {}", label_text(label)); };
  const std::size_t at = reader.offset();
  ASSIGN_OR_RETURN(const std::uint64_t count, reader.count(names, "entries", MIN_ENTRY_BYTES));
  // A namespace without entries is refused, so a label appears in a leaf only if something is
  // filed under it.
  if (count == 0) return Error(fmt::format("{}: no entries at offset {}", names(), at));
  std::vector<DirectoryEntry> entries;
  entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto where = [&] { return fmt::format("entry {} of {}", i, label_text(label)); };
    // The previous id starts afresh with each call, so ids ascend within a namespace only, and two
    // namespaces of one leaf may hold the same file id.
    const auto previous = i > 0 ? std::optional(entries.back().file_id) : std::nullopt;
    ASSIGN_OR_RETURN(auto entry, read_entry(reader, packs, named, previous, where));
    entries.push_back(entry);
  }
  return entries;
}

// The entries of a leaf: its namespaces' labels, its packs, then each namespace's entries.
Result<LeafEntries> read_entries(DirectoryCursor& reader, PageKind kind) {
  const auto leaf = [] { return std::string("the leaf"); };
  const std::size_t at = reader.offset();
  ASSIGN_OR_RETURN(const std::uint8_t count, reader.byte(leaf, "namespace count"));
  // A resource leaf belongs to the tree of one namespace, and shape_of takes the page's label from
  // that single one.
  const std::size_t max = kind == PageKind::resource_leaf ? 1 : NAMESPACES_IN_AREA_LEAF_MAX;
  if (count == 0 || count > max) {
    return Error(fmt::format("the leaf: namespace count {} at offset {} is not {}", count, at,
                             max == 1 ? "1" : "1 to 255"));
  }
  LeafEntries entries;
  // The labels all come before the packs and the entries, so the namespaces are created here,
  // named in the first loop and filled in the second.
  entries.namespaces.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto where = [&] { return fmt::format("namespace {}", i); };
    ASSIGN_OR_RETURN(entries.namespaces[i].label, reader.label(where));
    // The two choices differ in type, so the expression makes a temporary string, which the
    // reference keeps alive to the end of this pass of the loop.
    const std::string& previous = i > 0 ? entries.namespaces[i - 1].label : "";
    RETURN_IF_ERROR(check_ascending(previous, entries.namespaces[i].label, i == 0, where));
  }
  ASSIGN_OR_RETURN(entries.packs, read_packs(reader));
  // One flag per pack, shared by all the namespaces of the leaf: a pack counts as named if an
  // entry of any of them lies in it.
  std::vector<bool> named(entries.packs.size(), false);
  for (EntryNamespace& names : entries.namespaces) {
    ASSIGN_OR_RETURN(names.entries,
                     read_namespace_entries(reader, names.label, entries.packs, named));
  }
  const auto unnamed = std::find(named.begin(), named.end(), false);
  // A leaf may list only packs that its entries use. The distance from the beginning is the pack's
  // index, as messages elsewhere count it.
  if (unnamed != named.end()) {
    return Error(fmt::format("pack {} is named by no entry", unnamed - named.begin()));
  }
  return entries;
}

// "entry 3 of "eor/cell"": the entry at `position`, counted across the leaf's namespaces.
std::string entry_at(const LeafEntries& entries, std::size_t position) {
  // Each namespace passed over takes its entries off the position. With namespaces of 4 and 6
  // entries, position 7 becomes entry 3 of the second.
  for (const EntryNamespace& names : entries.namespaces) {
    if (position < names.entries.size()) {
      return fmt::format("entry {} of {}", position, label_text(names.label));
    }
    position -= names.entries.size();
  }
  return fmt::format("entry {}", position);
}

template <class Where>
Result<std::vector<std::uint32_t>> read_positions(DirectoryCursor& reader, std::size_t entry_count,
                                                  std::vector<bool>& named, const Where& where) {
  const std::size_t count_at = reader.offset();
  ASSIGN_OR_RETURN(const std::uint64_t count, reader.count(where, "positions", 1));
  if (count == 0) return Error(fmt::format("{}: no positions at offset {}", where(), count_at));
  // Positions ascend strictly and stay below the entry count, so there cannot be more of them than
  // entries. The test comes before the reserve to bound it by the leaf's real size.
  if (count > entry_count) {
    return Error(fmt::format("{}: {} positions at offset {}, but the leaf has {} entries", where(),
                             count, count_at, entry_count));
  }
  std::vector<std::uint32_t> positions;
  positions.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = reader.offset();
    ASSIGN_OR_RETURN(const std::uint64_t delta, reader.varint(where, "position", UINT32_MAX));
    if (i > 0 && delta == 0) {
      return Error(fmt::format("{}: position {} at offset {} does not ascend", where(),
                               positions.back(), at));
    }
    // The sum is taken in 64 bits, where two 32-bit values cannot wrap, so testing the result is
    // enough. Deltas 0, 2, 1 give the positions 0, 2, 3.
    const std::uint64_t position = (i > 0 ? positions.back() : 0) + delta;
    if (position >= entry_count) {
      return Error(fmt::format("{}: position {} at offset {} is not below the entry count {}",
                               where(), position, at, entry_count));
    }
    positions.push_back(static_cast<std::uint32_t>(position));
    // The position has passed the bound above, which this index needs. Another landblock may set
    // the same flag again, since an entry can belong to several.
    named[position] = true;
  }
  return positions;
}

Result<AreaLeaf> read_area_leaf(DirectoryCursor& reader) {
  AreaLeaf leaf;
  ASSIGN_OR_RETURN(leaf.entries, read_entries(reader, PageKind::area_leaf));
  std::size_t entry_count = 0;
  // Positions run through the namespaces in order as one sequence, so their bound is the sum of
  // all the entries and not the count of one namespace.
  for (const EntryNamespace& names : leaf.entries.namespaces) entry_count += names.entries.size();
  const auto page = [] { return std::string("the area leaf"); };
  const std::size_t count_at = reader.offset();
  ASSIGN_OR_RETURN(const std::uint64_t count,
                   reader.count(page, "landblocks", MIN_LANDBLOCK_BYTES));
  if (count == 0) return Error(fmt::format("the area leaf: no landblocks at offset {}", count_at));
  leaf.landblocks.reserve(count);
  // The flags are shared by all landblocks and looked at only after the last one, as any of them
  // may name an entry.
  std::vector<bool> named(entry_count, false);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto where = [&] { return fmt::format("landblock {}", i); };
    const std::size_t at = reader.offset();
    ASSIGN_OR_RETURN(const std::uint64_t delta, reader.varint(where, "code", AREA_KEY_MAX));
    const std::uint32_t previous = i > 0 ? leaf.landblocks.back().code : 0;
    // The sum must stay within 16 bits, or the cast below would cut it down to a smaller code that
    // breaks the order.
    if (delta > AREA_KEY_MAX - previous) {
      return Error(fmt::format("{}: code 0x{:04X} + {} at offset {} is above 0xFFFF", where(),
                               previous, delta, at));
    }
    AreaLandblock landblock;
    landblock.code = static_cast<std::uint16_t>(previous + delta);
    // The first landblock may have code 0, so a delta of 0 is a repeat only from the second one
    // on.
    if (i > 0 && delta == 0) {
      return Error(fmt::format("{}: code 0x{:04X} at offset {} does not ascend", where(),
                               landblock.code, at));
    }
    ASSIGN_OR_RETURN(landblock.positions, read_positions(reader, entry_count, named, where));
    leaf.landblocks.push_back(std::move(landblock));
  }
  const auto unnamed = std::find(named.begin(), named.end(), false);
  // An entry without a landblock would lie under no key of the area tree, so each must be named at
  // least once. The position found counts across namespaces, and entry_at turns it into a label
  // and an index.
  if (unnamed != named.end()) {
    return Error(fmt::format("{} is named by no landblock",
                             entry_at(leaf.entries, unnamed - named.begin())));
  }
  return leaf;
}

Result<DirectoryPage> read_page_body(DirectoryCursor& reader, std::uint8_t kind) {
  // The raw byte is compared with the known kinds and never cast to PageKind, so an unknown value
  // reaches the default case and its refusal.
  switch (kind) {
    case static_cast<std::uint8_t>(PageKind::index): {
      ASSIGN_OR_RETURN(auto page, read_index_page(reader));
      return DirectoryPage(std::move(page));
    }
    case static_cast<std::uint8_t>(PageKind::area_leaf): {
      ASSIGN_OR_RETURN(auto page, read_area_leaf(reader));
      return DirectoryPage(std::move(page));
    }
    case static_cast<std::uint8_t>(PageKind::resource_leaf): {
      ASSIGN_OR_RETURN(auto entries, read_entries(reader, PageKind::resource_leaf));
      return DirectoryPage(ResourceLeaf{std::move(entries)});
    }
    default:
      return Error(fmt::format("unknown page kind {} at offset 5", kind));
  }
}

}  // namespace

expected<DirectoryRoot, std::string> decode_directory_root(std::span<const std::uint8_t> bytes) {
  RETURN_IF_ERROR(check_header(bytes, DIRECTORY_ROOT_MAGIC, 5, "root", DIRECTORY_ROOT_MAX_BYTES));
  DirectoryCursor reader(bytes);
  // The cursor's skip does not test the bounds itself. It relies on check_header having found at
  // least a whole header.
  reader.skip(DIRECTORY_HEADER_SIZE);
  DirectoryRoot root;
  const auto area = [] { return std::string("the area tree"); };
  // The trees must be read in the order encode_directory_root writes them, since nothing in the
  // file says where the namespaces begin.
  ASSIGN_OR_RETURN(root.area, read_tree(reader, DirectoryTree::area, 0, area));
  ASSIGN_OR_RETURN(root.namespaces, read_namespace_trees(reader));
  // Bytes left over would be lost if the root were encoded again, so they are refused.
  RETURN_IF_ERROR(reader.end());
  return root;
}

// This judges a page by its own bytes alone. Whether it is the page its parent means is for
// check_page_fits to say, which takes the decoded page.
expected<DirectoryPage, std::string> decode_directory_page(std::span<const std::uint8_t> bytes) {
  RETURN_IF_ERROR(check_header(bytes, DIRECTORY_PAGE_MAGIC, 6, "page", DIRECTORY_PAGE_MAX_BYTES));
  DirectoryCursor reader(bytes);
  reader.skip(DIRECTORY_HEADER_SIZE);
  ASSIGN_OR_RETURN(auto page, read_page_body(reader, bytes[5]));  // the kind
  RETURN_IF_ERROR(reader.end());
  return page;
}

}  // namespace wendlecrow::manifest
