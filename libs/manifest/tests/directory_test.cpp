// The paged directory's files: their bytes, the keys they are cut by, and what a reader refuses.
#include "wendlecrow/manifest/directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "directory_fixtures.hpp"
#include "wendlecrow/common/text.hpp"

namespace wendlecrow::manifest {
namespace {

using namespace directory_fixtures;

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Hexadecimal text laid out in groups, as docs/format.md shows files, without the spaces.
std::string hex_text(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& line : lines) {
    for (const char c : line) {
      if (c != ' ') out += c;
    }
  }
  return out;
}

std::string upper_hex(const std::vector<std::uint8_t>& bytes) {
  std::string text = common::hex_lower(bytes.data(), bytes.size());
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(DirectoryKeys, MatchTheDocumentedCheckValues) {
  const std::pair<std::uint16_t, std::uint16_t> codes[] = {
      {0x0000, 0}, {0x0100, 2}, {0x0001, 1}, {0x0203, 13}, {0xFFFF, 65535}, {0xA9B4, 0xCD92},
  };
  for (const auto& [landblock, code] : codes) {
    EXPECT_EQ(z_order_code(landblock), code) << landblock;
    EXPECT_EQ(landblock_of_code(code), landblock) << landblock;
  }
  for (std::uint32_t landblock = 0; landblock <= 0xFFFF; ++landblock) {
    ASSERT_EQ(landblock_of_code(z_order_code(static_cast<std::uint16_t>(landblock))), landblock);
  }
  // An aligned 2 x 2 square is four consecutive codes.
  EXPECT_EQ(z_order_code(0x0203), 13);
  EXPECT_EQ(z_order_code(0x0202), 12);
  EXPECT_EQ(z_order_code(0x0302), 14);
  EXPECT_EQ(z_order_code(0x0303), 15);
  EXPECT_EQ(fmix32(1), 0x514E28B7u);
  EXPECT_EQ(fmix32(0x0E000002), 0xA5D90658u);
  EXPECT_EQ(fmix32(0), 0u);
}

TEST(DirectoryPaths, NameFilesByTheirFullDigest) {
  EXPECT_EQ(directory_root_path(filled_sha256(0xAB)), "directory/" + repeated("ab", 32) + ".root");
  EXPECT_EQ(directory_page_path(filled_sha256(0x0C)), "directory/" + repeated("0c", 32) + ".page");
}

// The worked example of docs/format.md, "Pages": a resource leaf of two entries.
TEST(EncodeDirectory, WritesTheDocumentedResourceLeaf) {
  EXPECT_EQ(upper_hex(encode_directory_page(documented_leaf())),
            hex_text({"57 43 44 50 01 03 00 00",              // "WCDP", version 1, resource leaf
                      "01 0A 65 6F 72 2F 70 6F 72 74 61 6C",  // one namespace, eor/portal
                      "01" + repeated(" 7A", 32) + " E8 07",  // one pack of 1000 bytes
                      "02",                                   // two entries
                      "82 80 80 70 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AC 02 01 10",
                      "05 E3 B0 C4 42 98 FC 1C 14 9A FB F4 C8 99 6F B9 24 00 00"}));
}

TEST(EncodeDirectory, WritesTheRootsTreesInOrder) {
  DirectoryRoot root;
  root.namespaces = {{"a", {1, {page_ref(3, 3, 8, 0x01)}}}};
  EXPECT_EQ(upper_hex(encode_directory_root(root)),
            hex_text({"57 43 44 52 01 00 00 00",               // "WCDR", version 1
                      "00 00",                                 // the area tree: depth 0, no refs
                      "01 01 61 01",                           // one namespace: "a", depth 1
                      "01 03 00 08" + repeated(" 01", 32)}));  // keys 3 to 3, 8 bytes, digest
}

IndexPage area_index_page() {
  return {
      DirectoryTree::area, 1, "", {page_ref(0, 0x40, 8000, 0x51), page_ref(0x40, 0x40, 20, 0x52)}};
}

TEST(DecodeDirectory, ReadsBackEveryKindOfPage) {
  const std::pair<const char*, DirectoryPage> pages[] = {
      {"the documented leaf", documented_leaf()},
      {"a resource leaf without packs", sample_resource_leaf()},
      {"an area leaf", sample_area_leaf()},
      {"an index page of a namespace tree", sample_index_page()},
      {"an index page of the area tree, two refs on one key", area_index_page()},
  };
  for (const auto& [name, page] : pages) {
    const auto bytes = encode_directory_page(page);
    const auto decoded = decode_directory_page(bytes);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(*decoded, page) << name;
    EXPECT_EQ(encode_directory_page(*decoded), bytes) << name;
  }
}

TEST(DecodeDirectory, ReadsBackRoots) {
  const std::pair<const char*, DirectoryRoot> roots[] = {
      {"two namespaces, an area tree whose refs share a key", sample_root()},
      {"an empty bake", DirectoryRoot{}},
      {"keys at the ends of their range",
       {{4, {page_ref(0xFFFF, 0xFFFF, 8, 0x01)}},
        {{"a", {4, {page_ref(0, 0, 65536, 0x02), page_ref(0xFFFFFFFF, 0xFFFFFFFF, 8, 0x03)}}}}}},
  };
  for (const auto& [name, root] : roots) {
    const auto bytes = encode_directory_root(root);
    const auto decoded = decode_directory_root(bytes);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(*decoded, root) << name;
    EXPECT_EQ(encode_directory_root(*decoded), bytes) << name;
  }
}

}  // namespace
}  // namespace wendlecrow::manifest
