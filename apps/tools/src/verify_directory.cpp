// How the directory is checked: the root first, then the pages a level at a time (every page of a
// level is fetched in one batch, so over HTTP they are under way together, and a tree of depth d
// costs d batches), each page once whatever number of refs name it; then the leaves' entries and
// the catalogs' resources, from what was read. Problems are put in their fixed order as they are
// found, never in the order transfers finish.
#include "wendlecrow/tools/verify_directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <variant>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/directory.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"
#include "wendlecrow/tools/subcommands.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::DirectoryEntry;
using manifest::DirectoryPage;
using manifest::DirectoryRoot;
using manifest::DirectoryTree;
using manifest::FetchRequest;
using manifest::FetchResult;
using manifest::IndexPage;
using manifest::LeafEntries;
using manifest::PackEntry;
using manifest::PackIndex;
using manifest::PageExpectation;
using manifest::PageRef;
using manifest::TreeResource;

std::string resource_key(std::string_view label, std::uint32_t file_id) {
  return fmt::format("{}:0x{:08X}", label, file_id);
}

// A page as a ref of its parent names it.
struct Named {
  PageExpectation expected;
  std::string parent;  // the path of the root or index page that holds the ref
};

// A leaf that passed every check of its own, in walk order.
struct Leaf {
  std::string path;
  const LeafEntries* entries = nullptr;
};

// Where an entry's bytes lie: a pack and an offset, or the shard (no pack).
struct Location {
  const manifest::Sha256Digest* pack = nullptr;
  std::uint64_t offset = 0;

  bool operator==(const Location& other) const {
    return (pack == nullptr) == (other.pack == nullptr) &&
           (pack == nullptr || (*pack == *other.pack && offset == other.offset));
  }
  std::string text() const {
    if (pack == nullptr) return "its shard";
    return fmt::format("{} at offset {}", manifest::pack_path(*pack), offset);
  }
};

class DirectoryChecker {
 public:
  DirectoryChecker(manifest::TreeSource& source, const manifest::BakedTree& tree,
                   const PackIndex* index)
      : source_(source), tree_(tree), index_(index) {}

  FileCheck run() {
    if (!tree_.directory) return {};
    progress::stage("verify directory");
    root_path_ = tree_.directory->url;
    const std::optional<DirectoryRoot> root = read_root();
    if (!root) return std::move(result_);
    check_namespaces(*root);
    walk(*root);
    for (const Leaf& leaf : leaves_) check_leaf(leaf);
    check_catalog_resources(*root);
    progress::clear();
    return std::move(result_);
  }

 private:
  std::optional<DirectoryRoot> read_root() {
    const manifest::DirectoryRef& ref = *tree_.directory;
    const auto bytes =
        fetch_named_file(source_, result_, ref.url, ref.size, ref.sha256, "the manifest");
    if (!bytes) return std::nullopt;
    auto root = manifest::decode_directory_root(*bytes);
    if (!root) {
      result_.report(root_path_, "not a readable directory root: " + root.error());
      return std::nullopt;
    }
    return std::move(*root);
  }

  // The root has a tree for each namespace the manifest lists and for no other. The trees of
  // other namespaces are not read: every entry of theirs would be one the catalogs lack.
  void check_namespaces(const DirectoryRoot& root) {
    const std::vector<std::string>& listed = tree_.namespaces;
    for (std::size_t i = 0; i < root.namespaces.size(); ++i) {
      const std::string& label = root.namespaces[i].label;
      if (std::binary_search(listed.begin(), listed.end(), label)) {
        read_trees_.push_back(i);
      } else {
        result_.report(root_path_,
                       fmt::format("has a tree for namespace {}, which manifest.json does not list",
                                   common::quoted_debug(label)));
      }
    }
    for (const std::string& label : listed) {
      if (tree_of(root, label) == nullptr) {
        result_.report(root_path_,
                       fmt::format("has no tree for namespace {}, which manifest.json lists",
                                   common::quoted_debug(label)));
      }
    }
  }

  static const manifest::NamespaceTree* tree_of(const DirectoryRoot& root, std::string_view label) {
    const auto it = std::lower_bound(
        root.namespaces.begin(), root.namespaces.end(), label,
        [](const manifest::NamespaceTree& tree, std::string_view key) { return tree.label < key; });
    return it != root.namespaces.end() && it->label == label ? &*it : nullptr;
  }

  // The pages the root's list of depth `depth` names, as its refs expect them.
  void add_refs(std::vector<Named>& level, DirectoryTree tree, const std::string& label,
                std::uint8_t child_level, const std::vector<PageRef>& refs,
                const std::string& parent) {
    for (const PageRef& ref : refs) {
      level.push_back({{tree, child_level, label, ref}, parent});
    }
  }

  void walk(const DirectoryRoot& root) {
    std::vector<Named> level;
    if (root.area.depth > 0) {
      add_refs(level, DirectoryTree::area, "", root.area.depth - 1, root.area.refs, root_path_);
    }
    for (const std::size_t i : read_trees_) {
      const manifest::NamespaceTree& tree = root.namespaces[i];
      add_refs(level, DirectoryTree::resource, tree.label, tree.pages.depth - 1, tree.pages.refs,
               root_path_);
    }
    while (!level.empty()) level = read_level(level);
  }

  // Fetches the pages of `level` not read before, checks each against every ref that names it,
  // and returns the pages the index pages among them name.
  std::vector<Named> read_level(const std::vector<Named>& level) {
    std::vector<FetchRequest> requests;
    std::vector<const Named*> first_ref;  // the ref each request was made for
    for (const Named& named : level) {
      std::string path = manifest::directory_page_path(named.expected.ref.sha256);
      if (pages_.contains(path)) continue;
      pages_.emplace(path, std::nullopt);
      requests.emplace_back(std::move(path), named.expected.ref.size);
      first_ref.push_back(&named);
    }
    progress::stage("verify directory", requests.size());
    std::vector<std::string> problems(requests.size());
    source_.fetch_all(requests, [&](std::size_t i, FetchResult bytes) {
      progress::advance();
      if (!bytes) {
        problems[i] = std::move(bytes).error().message;
        return;
      }
      result_.count(bytes->size());
      problems[i] = decode_page(requests[i].path, *first_ref[i], *bytes);
    });
    std::map<std::string_view, std::string*> problem_of;
    for (std::size_t i = 0; i < requests.size(); ++i) problem_of[requests[i].path] = &problems[i];
    std::vector<Named> next;
    for (const Named& named : level) {
      const std::string path = manifest::directory_page_path(named.expected.ref.sha256);
      if (const auto problem = problem_of.find(path); problem != problem_of.end()) {
        if (!problem->second->empty()) result_.report(path, std::move(*problem->second));
        problem_of.erase(problem);  // a page that fails is reported once
      }
      follow(path, named, next);
    }
    return next;
  }

  // Decodes a fetched page into pages_ (left empty when it fails); what is wrong with it, or "".
  std::string decode_page(const std::string& path, const Named& named,
                          std::span<const std::uint8_t> bytes) {
    const PageRef& ref = named.expected.ref;
    const std::string sha256 = common::hex_lower(ref.sha256.data(), ref.sha256.size());
    if (auto problem = named_file_problem(bytes, ref.size, sha256, named.parent);
        !problem.empty()) {
      return problem;
    }
    auto page = manifest::decode_directory_page(bytes);
    if (!page) return "not a readable directory page: " + page.error();
    pages_[path] = std::move(*page);
    return {};
  }

  // Checks a read page against one ref that names it; a page that fits is followed: a leaf is
  // kept for its entries, an index page's refs go to the next level.
  void follow(const std::string& path, const Named& named, std::vector<Named>& next) {
    auto found = pages_.find(path);
    if (!found->second) return;
    const DirectoryPage& page = *found->second;
    if (auto fits = manifest::check_page_fits(page, named.expected); !fits) {
      result_.report(path, std::move(fits).error());
      found->second.reset();  // neither followed nor looked in
      return;
    }
    if (const auto* index = std::get_if<IndexPage>(&page)) {
      add_refs(next, index->tree, index->label, index->level - 1, index->refs, path);
    } else if (!followed_.contains(path)) {
      const LeafEntries* entries = std::holds_alternative<manifest::AreaLeaf>(page)
                                       ? &std::get<manifest::AreaLeaf>(page).entries
                                       : &std::get<manifest::ResourceLeaf>(page).entries;
      leaves_.push_back({path, entries});
    }
    followed_.emplace(path);
  }

  // The index's entry for `digest`, or nullptr.
  const PackEntry* placed(const manifest::ShardDigest& digest) const {
    const auto& entries = index_->entries;
    const auto it = std::lower_bound(entries.begin(), entries.end(), digest,
                                     [](const PackEntry& entry, const manifest::ShardDigest& key) {
                                       return entry.digest < key;
                                     });
    return it != entries.end() && it->digest == digest ? &*it : nullptr;
  }

  const manifest::PackRecord* index_pack(const manifest::Sha256Digest& sha256) const {
    const auto& packs = index_->packs;
    const auto it = std::lower_bound(
        packs.begin(), packs.end(), sha256,
        [](const manifest::PackRecord& pack, const auto& key) { return pack.sha256 < key; });
    return it != packs.end() && it->sha256 == sha256 ? &*it : nullptr;
  }

  void check_leaf(const Leaf& leaf) {
    if (index_ != nullptr) {
      for (const manifest::PackRecord& pack : leaf.entries->packs) {
        const manifest::PackRecord* indexed = index_pack(pack.sha256);
        if (indexed != nullptr && indexed->size != pack.size) {
          result_.report(leaf.path,
                         fmt::format("lists {} as {} bytes, the pack index gives {}",
                                     manifest::pack_path(pack.sha256), pack.size, indexed->size));
        }
      }
    }
    for (const manifest::EntryNamespace& names : leaf.entries->namespaces) {
      for (const DirectoryEntry& entry : names.entries) {
        std::string problem = entry_problem(*leaf.entries, names.label, entry);
        if (!problem.empty()) result_.report(leaf.path, std::move(problem));
      }
    }
  }

  // What is wrong with one entry of a leaf, or "": the first of its resource, size, digest and
  // location that disagrees with the catalog or the pack index.
  std::string entry_problem(const LeafEntries& leaf, std::string_view label,
                            const DirectoryEntry& entry) const {
    const std::string key = resource_key(label, entry.file_id);
    const TreeResource* resource = find_resource(tree_, label, entry.file_id);
    if (resource == nullptr) return fmt::format("entry {} is a resource no catalog lists", key);
    if (entry.size != resource->size) {
      return fmt::format("entry {} is {} bytes, the catalog lists {}", key, entry.size,
                         resource->size);
    }
    if (const std::string digest = manifest::hex_encode_16(entry.digest);
        digest != resource->digest) {
      return fmt::format("entry {} has the digest {}, the catalog lists {}", key, digest,
                         resource->digest);
    }
    const Location at =
        entry.pack ? Location{&leaf.packs[*entry.pack].sha256, entry.offset} : Location{};
    if (!tree_.packs) {
      if (at.pack == nullptr) return {};
      return fmt::format("entry {} lies in {}, but the manifest names no pack index", key,
                         at.text());
    }
    if (index_ == nullptr) return {};  // a refused index is its own problem
    const PackEntry* indexed = placed(entry.digest);
    if (indexed != nullptr && indexed->length != resource->size) return {};  // as for the index
    const Location expected =
        indexed ? Location{&index_->packs[indexed->pack].sha256, indexed->offset} : Location{};
    if (at == expected) return {};
    if (indexed == nullptr) {
      return fmt::format("entry {} lies in {}, but the pack index does not list its content", key,
                         at.text());
    }
    return fmt::format("entry {} {} {}, but the pack index places its content in {}", key,
                       at.pack ? "lies in" : "names", at.text(), expected.text());
  }

  // Each resource of a namespace with a tree, looked up as a reader would: from the root down to
  // the one leaf whose range holds its id.
  void check_catalog_resources(const DirectoryRoot& root) {
    for (std::size_t n = 0; n < tree_.namespaces.size(); ++n) {
      const std::string& label = tree_.namespaces[n];
      const manifest::NamespaceTree* names = tree_of(root, label);
      if (names == nullptr) continue;
      const auto [first, last] = std::equal_range(
          tree_.resources.begin(), tree_.resources.end(), label,
          [](const auto& a, const auto& b) { return namespace_of(a) < namespace_of(b); });
      for (auto it = first; it != last; ++it) look_up(*names, tree_.catalogs[n], *it);
    }
  }

  static std::string_view namespace_of(const TreeResource& resource) { return resource.namespace_; }
  static std::string_view namespace_of(std::string_view label) { return label; }

  void look_up(const manifest::NamespaceTree& names, const std::string& catalog,
               const TreeResource& resource) {
    const std::vector<PageRef>* refs = &names.pages.refs;
    std::string at = root_path_;
    for (;;) {
      const auto ref =
          std::lower_bound(refs->begin(), refs->end(), resource.file_id,
                           [](const PageRef& page, std::uint32_t id) { return page.last < id; });
      if (ref == refs->end() || ref->first > resource.file_id) {
        result_.report(at, fmt::format("no page of the {} tree holds 0x{:08X}, which {} lists",
                                       names.label, resource.file_id, catalog));
        return;
      }
      at = manifest::directory_page_path(ref->sha256);
      const auto found = pages_.find(at);
      if (found == pages_.end() || !found->second) return;  // its own problem
      const DirectoryPage& page = *found->second;
      if (const auto* index = std::get_if<IndexPage>(&page)) {
        refs = &index->refs;
        continue;
      }
      const auto& entries =
          std::get<manifest::ResourceLeaf>(page).entries.namespaces.front().entries;
      if (!std::binary_search(entries.begin(), entries.end(), resource.file_id,
                              [](const auto& a, const auto& b) { return id_of(a) < id_of(b); })) {
        result_.report(at,
                       fmt::format("lacks {}, which {} lists",
                                   resource_key(resource.namespace_, resource.file_id), catalog));
      }
      return;
    }
  }

  static std::uint32_t id_of(const DirectoryEntry& entry) { return entry.file_id; }
  static std::uint32_t id_of(std::uint32_t id) { return id; }

  manifest::TreeSource& source_;
  const manifest::BakedTree& tree_;
  const PackIndex* index_;
  std::string root_path_;
  std::vector<std::size_t> read_trees_;  // the root's namespace trees that are walked
  // Every page fetched, by path: decoded, or nullopt when it failed (or does not fit its ref).
  std::map<std::string, std::optional<DirectoryPage>> pages_;
  std::set<std::string> followed_;
  std::vector<Leaf> leaves_;
  FileCheck result_;
};

}  // namespace

FileCheck check_directory(manifest::TreeSource& source, const manifest::BakedTree& tree,
                          const PackIndex* index) {
  return DirectoryChecker(source, tree, index).run();
}

}  // namespace wendlecrow::tools
