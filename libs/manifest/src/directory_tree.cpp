// Reads a tree's paged directory: the root the manifest names, the pages its refs name, and the
// walk over all of them that verify and prune share. Each file is read up to the size its parent
// gives, checked against that size and digest before it is parsed, and, for a page, against what
// its parent's ref expects of it.
#include <fmt/format.h>

#include <map>
#include <set>

#include "checked_file.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/tree.hpp"

namespace wendlecrow::manifest {
namespace {

std::string prefixed(std::string_view path, std::string_view message) {
  return fmt::format("{}: {}", path, message);
}

// A page as fetched for `ref`, checked and decoded; every message after the page's path.
Result<DirectoryPage> page_from(const std::string& path, FetchResult fetched, const PageRef& ref) {
  auto bytes = checked_file(std::move(fetched), ref.size,
                            common::hex_lower(ref.sha256.data(), ref.sha256.size()), "its parent");
  if (!bytes) return Error(prefixed(path, bytes.error()));
  auto page = decode_directory_page(*bytes);
  if (!page) return Error(prefixed(path, page.error()));
  return std::move(*page);
}

// A size no page may have is refused before anything is asked of the source.
Result<void> check_page_size(const std::string& path, const PageRef& ref) {
  if (ref.size <= DIRECTORY_PAGE_MAX_BYTES) return {};
  return Error(prefixed(path, fmt::format("its parent says {} bytes, more than the {} a page may "
                                          "have",
                                          ref.size, DIRECTORY_PAGE_MAX_BYTES)));
}

// The walk of directory_file_paths. Pages are kept by digest and size, so a page that several
// refs name is fetched and walked once, though checked against each ref; the levels below a page
// are one fewer than its own, so the walk is at most DIRECTORY_MAX_DEPTH deep.
class DirectoryWalk {
 public:
  explicit DirectoryWalk(TreeSource& source) : source_(source) {}

  // The refs of one list (the root's trees together), fetched at once, then visited in order.
  Result<void> visit(const std::vector<PageExpectation>& refs) {
    load(refs);
    for (const PageExpectation& expectation : refs) RETURN_IF_ERROR(visit_one(expectation));
    return {};
  }

  std::vector<std::string> paths;

 private:
  using Key = std::pair<Sha256Digest, std::uint64_t>;

  static Key key_of(const PageRef& ref) { return {ref.sha256, ref.size}; }

  void load(const std::vector<PageExpectation>& refs) {
    std::vector<FetchRequest> requests;
    std::vector<const PageRef*> wanted;
    for (const PageExpectation& expectation : refs) {
      const PageRef& ref = expectation.ref;
      if (pages_.contains(key_of(ref))) continue;
      std::string path = directory_page_path(ref.sha256);
      if (auto size = check_page_size(path, ref); !size) {
        pages_.emplace(key_of(ref), unexpected(std::move(size).error()));
        continue;
      }
      pages_.emplace(key_of(ref), Error("not fetched"));  // until its transfer ends
      requests.emplace_back(std::move(path), ref.size);
      wanted.push_back(&ref);
    }
    source_.fetch_all(requests, [&](std::size_t i, FetchResult fetched) {
      pages_.insert_or_assign(key_of(*wanted[i]),
                              page_from(requests[i].path, std::move(fetched), *wanted[i]));
    });
  }

  Result<void> visit_one(const PageExpectation& expectation) {
    const std::string path = directory_page_path(expectation.ref.sha256);
    const Result<DirectoryPage>& page = pages_.at(key_of(expectation.ref));
    if (!page) return Error(page.error());
    if (auto fits = check_page_fits(*page, expectation); !fits) {
      return Error(prefixed(path, fits.error()));
    }
    if (listed_.insert(path).second) paths.push_back(path);
    const auto* index = std::get_if<IndexPage>(&*page);
    if (index == nullptr || !expanded_.insert(key_of(expectation.ref)).second) return {};
    std::vector<PageExpectation> children;
    children.reserve(index->refs.size());
    for (const PageRef& ref : index->refs) {
      children.push_back(
          {index->tree, static_cast<std::uint8_t>(index->level - 1), index->label, ref});
    }
    return visit(children);
  }

  TreeSource& source_;
  std::map<Key, Result<DirectoryPage>> pages_;
  std::set<Key> expanded_;
  std::set<std::string> listed_;
};

// What the root's refs name: a ref of a tree of depth d names a page of level d - 1.
std::vector<PageExpectation> root_refs(const DirectoryRoot& root) {
  std::vector<PageExpectation> refs;
  const auto add = [&](DirectoryTree tree, const std::string& label, const PageList& pages) {
    for (const PageRef& ref : pages.refs) {
      refs.push_back({tree, static_cast<std::uint8_t>(pages.depth - 1), label, ref});
    }
  };
  add(DirectoryTree::area, "", root.area);
  for (const NamespaceTree& tree : root.namespaces) {
    add(DirectoryTree::resource, tree.label, tree.pages);
  }
  return refs;
}

}  // namespace

expected<DirectoryRoot, std::string> load_directory_root(TreeSource& source,
                                                         const DirectoryRef& ref) {
  if (ref.size > DIRECTORY_ROOT_MAX_BYTES) {
    return Error(prefixed(ref.url, fmt::format("the manifest says {} bytes, more than the {} a "
                                               "root may have",
                                               ref.size, DIRECTORY_ROOT_MAX_BYTES)));
  }
  auto bytes =
      checked_file(source.fetch({ref.url, ref.size}), ref.size, ref.sha256, "the manifest");
  if (!bytes) return Error(prefixed(ref.url, bytes.error()));
  auto root = decode_directory_root(*bytes);
  if (!root) return Error(prefixed(ref.url, root.error()));
  return std::move(*root);
}

expected<DirectoryPage, std::string> load_directory_page(TreeSource& source, const PageRef& ref) {
  const std::string path = directory_page_path(ref.sha256);
  RETURN_IF_ERROR(check_page_size(path, ref));
  return page_from(path, source.fetch({path, ref.size}), ref);
}

expected<std::vector<std::string>, std::string> directory_file_paths(TreeSource& source,
                                                                     const DirectoryRef& ref) {
  ASSIGN_OR_RETURN(const DirectoryRoot root, load_directory_root(source, ref));
  DirectoryWalk walk(source);
  walk.paths.push_back(ref.url);
  RETURN_IF_ERROR(walk.visit(root_refs(root)));
  return std::move(walk.paths);
}

}  // namespace wendlecrow::manifest
