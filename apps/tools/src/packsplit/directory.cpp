#include "wendlecrow/tools/packsplit/directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <utility>

#include "wendlecrow/common/parallel.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::AreaLandblock;
using manifest::AreaLeaf;
using manifest::DirectoryEntry;
using manifest::DirectoryPage;
using manifest::DirectoryRoot;
using manifest::DirectoryTree;
using manifest::EntryNamespace;
using manifest::IndexPage;
using manifest::LeafEntries;
using manifest::PageList;
using manifest::PageRef;
using manifest::ResourceLeaf;

// The fewest bytes an entry of a leaf takes: one of id delta, the 16 of the digest, one of size,
// one of location.
constexpr std::size_t MIN_ENTRY_BYTES = 19;

// What the directory says of a catalog entry: with packs, where the index puts its content.
DirectoryEntry directory_entry(const manifest::CatalogEntry& entry,
                               const manifest::PackIndex* packs) {
  DirectoryEntry out{entry.file_id, entry.digest, entry.size, std::nullopt, 0};
  const manifest::PackEntry* packed = packs != nullptr ? packs->find(entry.digest) : nullptr;
  if (packed != nullptr && packed->length == entry.size) {
    out.pack = packed->pack;
    out.offset = packed->offset;
  }
  return out;
}

// The resources of the directory numbered across its namespaces in order: the first
// namespace's entries from 0, then the next namespace's, and so on.
class Numbering {
 public:
  explicit Numbering(const std::vector<EntryNamespace>& namespaces) : namespaces_(namespaces) {
    std::uint32_t next = 0;
    for (const EntryNamespace& space : namespaces) {
      firsts_.push_back(next);
      next += static_cast<std::uint32_t>(space.entries.size());
    }
    total_ = next;
  }

  std::uint32_t total() const { return total_; }
  std::uint32_t first_of(std::size_t space) const { return firsts_[space]; }

  // The number of (namespace, id); nothing for a resource the directory does not list.
  std::optional<std::uint32_t> of(BundleKeyView key) const {
    for (std::size_t space = 0; space < namespaces_.size(); ++space) {
      if (namespaces_[space].label != key.namespace_) continue;
      const auto& entries = namespaces_[space].entries;
      const auto it = std::lower_bound(
          entries.begin(), entries.end(), key.file_id,
          [](const DirectoryEntry& entry, std::uint32_t id) { return entry.file_id < id; });
      if (it == entries.end() || it->file_id != key.file_id) return std::nullopt;
      return firsts_[space] + static_cast<std::uint32_t>(it - entries.begin());
    }
    return std::nullopt;
  }

  // The namespace of a number.
  std::size_t space_of(std::uint32_t number) const {
    return static_cast<std::size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), number) -
                                    firsts_.begin()) -
           1;
  }

 private:
  const std::vector<EntryNamespace>& namespaces_;
  std::vector<std::uint32_t> firsts_;
  std::uint32_t total_ = 0;
};

// The longest prefix of 0 to n items whose page takes at most `limit` bytes, found by halving:
// a page's length only grows with the items it holds.
template <class SizeOf>
std::size_t longest_prefix_within(std::size_t n, std::size_t limit, const SizeOf& size_of) {
  std::size_t low = 0, high = n;
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (size_of(middle) <= limit) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

// Cuts items 0..n-1 into pages: after every item that `marked` names, and after any item that
// brings its page to `max_bytes` or more. `encode(begin, end)` gives the bytes of the page of
// items [begin, end); `add(begin, end, bytes)` takes the pages in order.
template <class Marked, class Encode, class Add>
void cut_runs(std::size_t n, const Marked& marked, std::size_t max_bytes, const Encode& encode,
              const Add& add) {
  std::size_t begin = 0;
  for (std::size_t item = 0; item < n; ++item) {
    if (item + 1 < n && !marked(item)) continue;
    const std::size_t end = item + 1;
    while (begin < end) {
      std::vector<std::uint8_t> bytes = encode(begin, end);
      std::size_t stop = end;
      if (bytes.size() >= max_bytes) {
        // The page ends with the item that brings it to max_bytes: the one after the longest
        // prefix below it (shorter than the whole run, which reaches it).
        stop =
            begin + 1 + longest_prefix_within(end - begin, max_bytes - 1, [&](std::size_t count) {
              return encode(begin, begin + count).size();
            });
        bytes = encode(begin, stop);
      }
      add(begin, stop, std::move(bytes));
      begin = stop;
    }
  }
}

// Builds the pages of one bake's directory, keeping each page's bytes as it is made.
class Cutter {
 public:
  explicit Cutter(const DirectoryContents& contents)
      : contents_(contents), numbering_(contents.namespaces), seen_(numbering_.total(), 0) {}

  // The area tree's leaves: the quadtree of the whole world, 4^8 codes.
  PageList area_leaves() {
    PageList list;
    cut_square(0, 8, contents_.landblocks, list.refs);
    list.depth = list.refs.empty() ? 0 : 1;
    return list;
  }

  // The leaves of one namespace's tree.
  PageList resource_leaves(std::size_t space) {
    const auto& entries = contents_.namespaces[space].entries;
    const std::uint32_t first = numbering_.first_of(space);
    PageList list{1, {}};
    cut_runs(
        entries.size(),
        [&](std::size_t i) {
          return manifest::fmix32(entries[i].file_id) % RESOURCE_LEAF_CUT == 0;
        },
        RESOURCE_LEAF_MAX_BYTES,
        [&](std::size_t begin, std::size_t end) {
          std::vector<std::uint32_t> numbers(end - begin);
          std::iota(numbers.begin(), numbers.end(), first + static_cast<std::uint32_t>(begin));
          return manifest::encode_directory_page(ResourceLeaf{leaf_entries(numbers)});
        },
        [&](std::size_t begin, std::size_t end, std::vector<std::uint8_t> bytes) {
          list.refs.push_back(
              add_page(entries[begin].file_id, entries[end - 1].file_id, std::move(bytes)));
        });
    return list;
  }

  // One more level above `list`: its refs cut into index pages, whose refs the result holds.
  PageList add_level(DirectoryTree tree, const std::string& label, const PageList& list) {
    const std::vector<PageRef>& refs = list.refs;
    PageList out{static_cast<std::uint8_t>(list.depth + 1), {}};
    cut_runs(
        refs.size(),
        [&](std::size_t i) { return manifest::fmix32(refs[i].first) % INDEX_PAGE_CUT == 0; },
        INDEX_PAGE_MAX_BYTES,
        [&](std::size_t begin, std::size_t end) {
          const IndexPage page{tree, list.depth, label,
                               std::vector(refs.begin() + static_cast<std::ptrdiff_t>(begin),
                                           refs.begin() + static_cast<std::ptrdiff_t>(end))};
          return manifest::encode_directory_page(page);
        },
        [&](std::size_t begin, std::size_t end, std::vector<std::uint8_t> bytes) {
          out.refs.push_back(add_page(refs[begin].first, refs[end - 1].last, std::move(bytes)));
        });
    return out;
  }

  std::vector<DirectoryFile> take_pages() { return std::move(pages_); }

 private:
  PageRef add_page(std::uint32_t first, std::uint32_t last, std::vector<std::uint8_t> bytes) {
    DirectoryFile page{manifest::sha256(bytes), std::move(bytes)};
    const PageRef ref{first, last, page.bytes.size(), page.sha256};
    pages_.push_back(std::move(page));
    return ref;
  }

  // The entries of the resources `numbers` (ascending) and the packs they name, ascending by
  // digest as the bake's table is.
  LeafEntries leaf_entries(std::span<const std::uint32_t> numbers) const {
    LeafEntries leaf;
    std::vector<std::uint32_t> packs;
    std::size_t current = std::numeric_limits<std::size_t>::max();
    for (const std::uint32_t number : numbers) {
      const std::size_t space = numbering_.space_of(number);
      const EntryNamespace& from = contents_.namespaces[space];
      if (space != current) {
        leaf.namespaces.push_back({from.label, {}});
        current = space;
      }
      const DirectoryEntry& entry = from.entries[number - numbering_.first_of(space)];
      leaf.namespaces.back().entries.push_back(entry);
      if (entry.pack) packs.push_back(*entry.pack);
    }
    std::sort(packs.begin(), packs.end());
    packs.erase(std::unique(packs.begin(), packs.end()), packs.end());
    for (EntryNamespace& space : leaf.namespaces) {
      for (DirectoryEntry& entry : space.entries) {
        if (!entry.pack) continue;
        entry.pack = static_cast<std::uint32_t>(
            std::lower_bound(packs.begin(), packs.end(), *entry.pack) - packs.begin());
      }
    }
    for (const std::uint32_t pack : packs) leaf.packs.push_back(contents_.packs[pack]);
    return leaf;
  }

  // The area leaf of `landblocks`: the union of their lists, and each list as positions in it.
  std::vector<std::uint8_t> encode_area(std::span<const AreaLandblock> landblocks) const {
    std::vector<std::uint32_t> numbers;
    for (const AreaLandblock& landblock : landblocks) {
      numbers.insert(numbers.end(), landblock.positions.begin(), landblock.positions.end());
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    AreaLeaf leaf{leaf_entries(numbers), {}};
    for (const AreaLandblock& landblock : landblocks) {
      AreaLandblock& local = leaf.landblocks.emplace_back(AreaLandblock{landblock.code, {}});
      local.positions.reserve(landblock.positions.size());
      for (const std::uint32_t number : landblock.positions) {
        local.positions.push_back(static_cast<std::uint32_t>(
            std::lower_bound(numbers.begin(), numbers.end(), number) - numbers.begin()));
      }
    }
    return manifest::encode_directory_page(leaf);
  }

  // Whether the leaf of `landblocks` may fit AREA_LEAF_TARGET_BYTES, by a bound below its
  // length: each distinct entry at its fewest bytes, each landblock at one byte of code, one of
  // count and one per position. Counting stops once past the target, so the squares near the
  // top of the quadtree, which hold most of the world, cost little.
  bool may_fit(std::span<const AreaLandblock> landblocks) {
    ++generation_;
    std::size_t bytes = 0;
    for (const AreaLandblock& landblock : landblocks) {
      bytes += 2 + landblock.positions.size();
      for (const std::uint32_t number : landblock.positions) {
        if (seen_[number] == generation_) continue;
        seen_[number] = generation_;
        bytes += MIN_ENTRY_BYTES;
      }
      if (bytes > AREA_LEAF_TARGET_BYTES) return false;
    }
    return true;
  }

  // The leaves of the square of 4^level codes from `first` (an aligned square of 2^level x
  // 2^level landblocks), which holds `landblocks`: one leaf when it fits, else its quarters in
  // code order. A single landblock is one leaf up to the page limit.
  void cut_square(std::uint32_t first, unsigned level, std::span<const AreaLandblock> landblocks,
                  std::vector<PageRef>& refs) {
    if (landblocks.empty()) return;
    const bool single = level == 0;
    if (single || may_fit(landblocks)) {
      std::vector<std::uint8_t> bytes = encode_area(landblocks);
      const std::size_t limit =
          single ? manifest::DIRECTORY_PAGE_MAX_BYTES : AREA_LEAF_TARGET_BYTES;
      if (bytes.size() <= limit) {
        refs.push_back(add_page(landblocks.front().code, landblocks.back().code, std::move(bytes)));
        return;
      }
    }
    if (single) return split_landblock(landblocks.front(), refs);
    const std::uint32_t quarter = 1u << (2 * (level - 1));
    for (std::uint32_t q = 0; q < 4; ++q) {
      const std::uint32_t end = first + (q + 1) * quarter;
      const auto inside = std::partition_point(
          landblocks.begin(), landblocks.end(),
          [&](const AreaLandblock& landblock) { return landblock.code < end; });
      const auto count = static_cast<std::size_t>(inside - landblocks.begin());
      cut_square(first + q * quarter, level - 1, landblocks.first(count), refs);
      landblocks = landblocks.subspan(count);
    }
  }

  // A landblock whose leaf passes the page limit: consecutive leaves of its list, each filled up
  // to the limit.
  void split_landblock(const AreaLandblock& landblock, std::vector<PageRef>& refs) {
    std::span<const std::uint32_t> rest = landblock.positions;
    const auto encode_part = [&](std::size_t count) {
      const AreaLandblock part{landblock.code, std::vector(rest.begin(), rest.begin() + count)};
      return encode_area(std::span(&part, 1));
    };
    while (!rest.empty()) {
      const std::size_t count = std::max<std::size_t>(
          1, longest_prefix_within(rest.size(), manifest::DIRECTORY_PAGE_MAX_BYTES,
                                   [&](std::size_t n) { return encode_part(n).size(); }));
      refs.push_back(add_page(landblock.code, landblock.code, encode_part(count)));
      rest = rest.subspan(count);
    }
  }

  const DirectoryContents& contents_;
  Numbering numbering_;
  std::vector<DirectoryFile> pages_;
  // may_fit's marks: a number counted in the current square holds the current generation.
  std::vector<std::uint32_t> seen_;
  std::uint32_t generation_ = 0;
};

// A tree of the root, as the level loop sees it.
struct RootTree {
  DirectoryTree kind;
  std::string label;  // the namespace's; empty for the area tree
  PageList* pages;
};

// The order in which trees get a level: the namespace trees, most refs first (by label among
// equals), then the area tree.
std::vector<RootTree> level_order(DirectoryRoot& root) {
  std::vector<RootTree> trees;
  for (manifest::NamespaceTree& space : root.namespaces) {
    trees.push_back({DirectoryTree::resource, space.label, &space.pages});
  }
  std::stable_sort(trees.begin(), trees.end(), [](const RootTree& a, const RootTree& b) {
    return a.pages->refs.size() > b.pages->refs.size();
  });
  trees.push_back({DirectoryTree::area, "", &root.area});
  return trees;
}

}  // namespace

DirectoryContents gather_directory(const std::vector<AreaWalk>& walks, const EntryMap& entries,
                                   const manifest::PackIndex* packs) {
  DirectoryContents contents;
  for (const auto& [label, list] : entries) {
    EntryNamespace& space = contents.namespaces.emplace_back(EntryNamespace{label, {}});
    space.entries.reserve(list.size());
    for (const manifest::CatalogEntry& entry : list) {
      space.entries.push_back(directory_entry(entry, packs));
    }
  }
  if (packs != nullptr) contents.packs = packs->packs;
  const Numbering numbering(contents.namespaces);
  for (const AreaWalk& walk : walks) {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(walk.resources.size());
    for (const BundleFiles::value_type* resource : walk.resources) {
      const BundleKey& key = resource->first;
      if (auto number = numbering.of({key.namespace_, key.file_id})) numbers.push_back(*number);
    }
    if (numbers.empty()) continue;
    std::sort(numbers.begin(), numbers.end());
    const auto code = manifest::z_order_code(static_cast<std::uint16_t>(walk.landblock));
    contents.landblocks.push_back({code, std::move(numbers)});
  }
  std::sort(contents.landblocks.begin(), contents.landblocks.end(),
            [](const AreaLandblock& a, const AreaLandblock& b) { return a.code < b.code; });
  return contents;
}

expected<DirectoryFiles, ToolError> cut_directory(const DirectoryContents& contents) {
  Cutter cutter(contents);
  DirectoryRoot root;
  root.area = cutter.area_leaves();
  for (std::size_t space = 0; space < contents.namespaces.size(); ++space) {
    root.namespaces.push_back({contents.namespaces[space].label, cutter.resource_leaves(space)});
  }
  std::vector<std::uint8_t> bytes = manifest::encode_directory_root(root);
  while (bytes.size() > manifest::DIRECTORY_ROOT_MAX_BYTES) {
    bool added = false;
    for (const RootTree& tree : level_order(root)) {
      if (tree.pages->refs.size() < 2 || tree.pages->depth >= manifest::DIRECTORY_MAX_DEPTH) {
        continue;
      }
      *tree.pages = cutter.add_level(tree.kind, tree.label, *tree.pages);
      added = true;
      bytes = manifest::encode_directory_root(root);
      if (bytes.size() <= manifest::DIRECTORY_ROOT_MAX_BYTES) break;
    }
    if (!added) {
      return validation_error(fmt::format(
          "the paged directory's root takes {} bytes with {} namespaces, over the {} a root may "
          "hold",
          bytes.size(), root.namespaces.size(), manifest::DIRECTORY_ROOT_MAX_BYTES));
    }
  }
  return DirectoryFiles{{manifest::sha256(bytes), std::move(bytes)}, cutter.take_pages()};
}

expected<WrittenDirectory, ToolError> write_directory(const std::vector<AreaWalk>& walks,
                                                      const EntryMap& entries,
                                                      const manifest::PackIndex* packs,
                                                      OutputTree& tree, std::size_t jobs) {
  progress::step("cutting directory pages");
  ASSIGN_OR_RETURN(const DirectoryFiles files,
                   cut_directory(gather_directory(walks, entries, packs)));
  const std::filesystem::path dir = tree.path(manifest::DIRECTORY_DIR);
  auto made = tree.create_dir_all(dir);
  if (!made) return io_failure("create directory dir", dir, made.error());
  const Place place = place_in(*made);
  progress::stage("writing directory", files.pages.size());
  WrittenDirectory written;
  RETURN_IF_ERROR(common::for_each_ordered(
      jobs, files.pages.size(),
      [&](std::size_t i) {
        const DirectoryFile& page = files.pages[i];
        return write_tree_file(tree, tree.path(manifest::directory_page_path(page.sha256)),
                               page.bytes, "directory page", place);
      },
      [&](std::size_t i, Outcome&&) -> expected<void, ToolError> {
        written.paths.insert(manifest::directory_page_path(files.pages[i].sha256));
        progress::advance();
        return {};
      }));
  const std::string root_path = manifest::directory_root_path(files.root.sha256);
  RETURN_IF_ERROR(
      write_tree_file(tree, tree.path(root_path), files.root.bytes, "directory root", place));
  written.paths.insert(root_path);
  written.root = {root_path, files.root.bytes.size(),
                  common::hex_lower(files.root.sha256.data(), files.root.sha256.size())};
  return written;
}

}  // namespace wendlecrow::tools
