// decode_directory_root and decode_directory_page over arbitrary bytes (each input is tried as
// both; the magic decides which can accept it). Every varint must be in its shortest form and
// every list has one order, so each file has exactly one encoding: whatever is accepted is byte
// for byte what the writer makes of the decoded value. An accepted page also fits a ref that
// names it as what it is, with the keys it holds.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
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

// The value `bytes` decode to, when `decode` accepts them: then they must be exactly what
// `encode` writes for it.
template <class Decode, class Encode>
auto accepted(std::span<const std::uint8_t> bytes, Decode decode, Encode encode,
              std::string_view what) -> std::optional<std::decay_t<decltype(*decode(bytes))>> {
  auto decoded = decode(bytes);
  if (!decoded) {
    fuzz::check(!decoded.error().empty(), "a refusal says why");
    return std::nullopt;
  }
  const fuzz::Bytes encoded = encode(*decoded);
  fuzz::check(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()), what);
  return std::move(*decoded);
}

void check_page(std::span<const std::uint8_t> bytes) {
  const auto page =
      accepted(bytes, manifest::decode_directory_page, manifest::encode_directory_page,
               "an accepted page is the encoding of what it decodes to");
  if (!page) return;
  const PageExpectation expectation =
      std::visit([](const auto& body) { return own_ref(body); }, *page);
  fuzz::check(manifest::check_page_fits(*page, expectation).has_value(),
              "a page fits a ref naming what it holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input_bytes(data, size);
  accepted(bytes, manifest::decode_directory_root, manifest::encode_directory_root,
           "an accepted root is the encoding of what it decodes to");
  check_page(bytes);
  return 0;
}
