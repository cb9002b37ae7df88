// Whether a decoded page is what its parent's ref says it is: the kind, tree, level and label the
// ref's place in the tree implies, and exactly the ref's key range.
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "directory_cursor.hpp"
#include "wendlecrow/manifest/directory.hpp"

namespace wendlecrow::manifest {
namespace {

// What a page is, or what a ref expects, in the words of the messages.
std::string page_text(DirectoryTree tree, std::uint8_t level, std::string_view label) {
  const std::string of_tree = tree == DirectoryTree::area
                                  ? std::string("the area tree")
                                  : fmt::format("the tree of {}", label_text(label));
  if (level > 0) return fmt::format("an index page of level {} of {}", level, of_tree);
  return tree == DirectoryTree::area ? std::string("an area leaf")
                                     : fmt::format("a resource leaf of {}", label_text(label));
}

// The common form the three page kinds are brought to, so that check_page_fits can compare them
// with a ref field by field. Level 0 stands for a leaf.
struct PageShape {
  DirectoryTree tree;
  std::uint8_t level;
  std::string label;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> keys;  // none in a page without entries
};

PageShape shape_of(const IndexPage& page) {
  PageShape shape{page.tree, page.level, page.label, std::nullopt};
  // The ends of the list are enough for the range, because a decoded page's refs ascend.
  if (!page.refs.empty()) shape.keys = std::pair(page.refs.front().first, page.refs.back().last);
  return shape;
}

PageShape shape_of(const AreaLeaf& leaf) {
  PageShape shape{DirectoryTree::area, 0, "", std::nullopt};
  if (!leaf.landblocks.empty()) {
    shape.keys = std::pair(leaf.landblocks.front().code, leaf.landblocks.back().code);
  }
  return shape;
}

PageShape shape_of(const ResourceLeaf& leaf) {
  PageShape shape{DirectoryTree::resource, 0, "", std::nullopt};
  // The label and the keys are those of one namespace, so with another count of namespaces the
  // shape keeps an empty label and no keys.
  if (leaf.entries.namespaces.size() != 1) return shape;
  const EntryNamespace& names = leaf.entries.namespaces.front();
  shape.label = names.label;
  if (!names.entries.empty()) {
    shape.keys = std::pair(names.entries.front().file_id, names.entries.back().file_id);
  }
  return shape;
}

}  // namespace

expected<void, std::string> check_page_fits(const DirectoryPage& page,
                                            const PageExpectation& expected_page) {
  const PageShape shape = std::visit([](const auto& body) { return shape_of(body); }, page);
  const PageExpectation& want = expected_page;
  // This comes before the keys, so that the message about keys further down deals with two ranges
  // of the same tree, printed in the same width.
  if (shape.tree != want.tree || shape.level != want.level || shape.label != want.label) {
    return Error(fmt::format("the page is {}, its parent's ref names {}",
                             page_text(shape.tree, shape.level, shape.label),
                             page_text(want.tree, want.level, want.label)));
  }
  const std::pair wanted_keys(want.ref.first, want.ref.last);
  // The range must be equal, not merely lie inside: for a ref of 0x0010 to 0x0020, a page holding
  // 0x0010 to 0x001F is refused, since a key the ref promises at its end would be absent. An empty
  // optional is unequal to every pair, so a page without keys fits no ref.
  if (shape.keys != wanted_keys) {
    const std::string held =
        shape.keys ? fmt::format("keys {} to {}", key_text(shape.tree, shape.keys->first),
                                 key_text(shape.tree, shape.keys->second))
                   : std::string("no keys");
    return Error(fmt::format("the page holds {}, its parent's ref says {} to {}", held,
                             key_text(want.tree, want.ref.first),
                             key_text(want.tree, want.ref.last)));
  }
  return {};
}

}  // namespace wendlecrow::manifest
