// decode_directory_root and decode_directory_page over arbitrary bytes (each input is tried as
// both; the magic decides which can accept it). Every varint must be in its shortest form and
// every list has one order, so each file has exactly one encoding: whatever is accepted is byte
// for byte what the writer makes of the decoded value. An accepted page also fits a ref that
// names it as what it is, with the keys it holds.
#include <algorithm>
#include <cstdint>
#include <span>
#include <variant>

#include "fuzz_support.hpp"
#include "wendlecrow/manifest/directory.hpp"

namespace {

using namespace wendlecrow;
using manifest::DirectoryTree;
using manifest::PageExpectation;

PageExpectation own_ref(const manifest::IndexPage& page) {
  fuzz::check(!page.refs.empty(), "an index page has refs");
  return {page.tree, page.level, page.label, {page.refs.front().first, page.refs.back().last}};
}

PageExpectation own_ref(const manifest::AreaLeaf& leaf) {
  fuzz::check(!leaf.landblocks.empty(), "an area leaf has landblocks");
  return {DirectoryTree::area, 0, "", {leaf.landblocks.front().code, leaf.landblocks.back().code}};
}

PageExpectation own_ref(const manifest::ResourceLeaf& leaf) {
  fuzz::check(leaf.entries.namespaces.size() == 1, "a resource leaf has one namespace");
  const manifest::EntryNamespace& names = leaf.entries.namespaces.front();
  fuzz::check(!names.entries.empty(), "a namespace of a leaf has entries");
  return {DirectoryTree::resource,
          0,
          names.label,
          {names.entries.front().file_id, names.entries.back().file_id}};
}

void check_root(std::span<const std::uint8_t> bytes) {
  const auto root = manifest::decode_directory_root(bytes);
  if (!root) {
    fuzz::check(!root.error().empty(), "a refusal says why");
    return;
  }
  const fuzz::Bytes encoded = manifest::encode_directory_root(*root);
  fuzz::check(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()),
              "an accepted root is the encoding of what it decodes to");
}

void check_page(std::span<const std::uint8_t> bytes) {
  const auto page = manifest::decode_directory_page(bytes);
  if (!page) {
    fuzz::check(!page.error().empty(), "a refusal says why");
    return;
  }
  const fuzz::Bytes encoded = manifest::encode_directory_page(*page);
  fuzz::check(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()),
              "an accepted page is the encoding of what it decodes to");
  const PageExpectation expectation =
      std::visit([](const auto& body) { return own_ref(body); }, *page);
  fuzz::check(manifest::check_page_fits(*page, expectation).has_value(),
              "a page fits a ref naming what it holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input_bytes(data, size);
  check_root(bytes);
  check_page(bytes);
  return 0;
}
