// The paged directory's files: their bytes, the keys they are cut by, and what a reader refuses.
#include "wendlecrow/manifest/directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/testing/directory_pages.hpp"

namespace wendlecrow::manifest {
namespace {

using namespace testing::directory_pages;

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Hexadecimal text laid out in groups, as docs/format.md shows files, without the spaces.
std::string hex_text(std::initializer_list<std::string> lines) {
  // Spaces are dropped wherever they stand, so callers can group bytes freely and join pieces with
  // or without a separator.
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
  // std::toupper is only defined for unsigned char values and EOF, hence the inner cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(DirectoryKeys, MatchTheDocumentedCheckValues) {
  // The high byte X takes the odd bits of the code and the low byte Y the even bits. For 0x0203, Y
  // = 3 sets bits 0 and 2 (5) and X = 2 sets bit 3 (8), which gives 13.
  const std::pair<std::uint16_t, std::uint16_t> codes[] = {
      {0x0000, 0}, {0x0100, 2}, {0x0001, 1}, {0x0203, 13}, {0xFFFF, 65535}, {0xA9B4, 0xCD92},
  };
  for (const auto& [landblock, code] : codes) {
    EXPECT_EQ(z_order_code(landblock), code) << landblock;
    EXPECT_EQ(landblock_of_code(code), landblock) << landblock;
  }
  // The round trip over all 65536 landblocks shows that no two share a code. The counter is 32
  // bits wide because a 16-bit one would wrap at 0xFFFF and never end the loop.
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
  // Zero maps to itself, so a key of 0 is left where it is by the mixing.
  EXPECT_EQ(fmix32(0), 0u);
}

TEST(DirectoryPaths, NameFilesByTheirFullDigest) {
  EXPECT_EQ(directory_root_path(filled_sha256(0xAB)), "directory/" + repeated("ab", 32) + ".root");
  EXPECT_EQ(directory_page_path(filled_sha256(0x0C)), "directory/" + repeated("0c", 32) + ".page");
}

// The worked example of docs/format.md, "Pages": a resource leaf of two entries.
TEST(EncodeDirectory, WritesTheDocumentedResourceLeaf) {
  // The first entry's tail, AC 02 01 10, reads as size 300, location 1 and offset 16. Location 0
  // means the entry is in no pack and location n means pack n - 1, so these are bytes 16 to 315 of
  // pack 0. The second entry's id is a delta of 5, its size is 0, and with location 0 no offset
  // follows.
  EXPECT_EQ(upper_hex(encode_directory_page(documented_leaf())),
            hex_text({"57 43 44 50 01 03 00 00",              // "WCDP", version 1, resource leaf
                      "01 0A 65 6F 72 2F 70 6F 72 74 61 6C",  // one namespace, eor/portal
                      "01" + repeated(" 7A", 32) + " E8 07",  // one pack of 1000 bytes
                      "02",                                   // two entries
                      "82 80 80 70 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AC 02 01 10",
                      "05 E3 B0 C4 42 98 FC 1C 14 9A FB F4 C8 99 6F B9 24 00 00"}));
  // Pages are named by their full digest, so a single changed byte in the encoding would also
  // change the file's path.
  EXPECT_EQ(sha256_hex(encode_directory_page(documented_leaf())),
            "bef571e373c6f0461781c378e931d136574ee73c1481c2a39827f22e57b1f188");
}

TEST(EncodeDirectory, WritesTheRootsTreesInOrder) {
  DirectoryRoot root;
  // A ref is written as its first key, the distance from first to last key, the size and the
  // 32-byte digest. Keys 3 to 3 with 8 bytes therefore give 03 00 08 before the digest.
  root.namespaces = {{"a", {1, {page_ref(3, 3, 8, 0x01)}}}};
  EXPECT_EQ(upper_hex(encode_directory_root(root)),
            hex_text({"57 43 44 52 01 00 00 00",               // "WCDR", version 1
                      "00 00",                                 // the area tree: depth 0, no refs
                      "01 01 61 01",                           // one namespace: "a", depth 1
                      "01 03 00 08" + repeated(" 01", 32)}));  // keys 3 to 3, 8 bytes, digest
}

// Both refs hold key 0x40. Refs of the area tree may share a key like this, so a lookup has to
// follow each ref whose range holds its key; refs of a namespace tree may not touch.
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
  // Comparing the decoded page finds lost or altered fields. Encoding it again and comparing bytes
  // also shows that the decoded form keeps everything the encoder needs.
  for (const auto& [name, page] : pages) {
    const auto bytes = encode_directory_page(page);
    const auto decoded = decode_directory_page(bytes);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(*decoded, page) << name;
    EXPECT_EQ(encode_directory_page(*decoded), bytes) << name;
  }
}

TEST(DecodeDirectory, ReadsBackRoots) {
  // The third root sits on the limits: depth 4, area key 0xFFFF, resource keys 0 and 0xFFFFFFFF,
  // and refs of 8 and 65536 bytes, the smallest and largest a ref may state.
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

std::vector<std::uint8_t> from_hex(const std::string& spaced) {
  const std::string hex = hex_text({spaced});
  std::vector<std::uint8_t> out;
  // Digits are taken in pairs after the spaces are gone; an odd digit at the end would be dropped
  // without notice.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A resource leaf of namespace "a" holding one entry, from the hexadecimal text of its items:
// the pack list, the entry count, then the entry (file id, digest, size, location) and what
// follows it. As written here: header 0-7, namespace count 8, label 9-10, pack count 11, entry
// count 12, file id 13, digest 14-29, size 30, location 31.
std::vector<std::uint8_t> small_leaf(const std::string& id = "05", const std::string& size = "01",
                                     const std::string& rest = "00",
                                     const std::string& packs = "00",
                                     const std::string& count = "01") {
  // The digest is always written, even when the other items are passed as empty strings. Changing
  // the length of one item moves everything after it: a 5-byte id puts the digest at 18 instead of
  // 14, which is why offsets in the messages differ between cases.
  return from_hex("57 43 44 50 01 03 00 00 01 01 61 " + packs + " " + count + " " + id + " " +
                  repeated("D0", 16) + " " + size + " " + rest);
}

// Works on its own copy, so one valid page can serve many cases. The index must lie inside the
// bytes, since nothing checks it here.
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at,
                                    std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// Breaks a copy of a valid page and encodes the result. This relies on the encoder writing pages
// that violate the format's rules without objecting, so that the decoder is what refuses them.
template <class Page, class Spoil>
std::vector<std::uint8_t> spoiled(Page page, Spoil spoil) {
  spoil(page);
  return encode_directory_page(page);
}

// The counterpart of spoiled for roots; it starts from a fresh sample_root each time, so cases
// cannot affect one another.
std::vector<std::uint8_t> spoiled_root(const std::function<void(DirectoryRoot&)>& spoil) {
  DirectoryRoot root = sample_root();
  spoil(root);
  return encode_directory_root(root);
}

// One input the decoder must refuse. The message is compared in full, including offsets, so
// rewording an error or moving a field in a sample page means updating the cases; the rule text
// only labels a failing case.
struct Refusal {
  const char* rule;
  std::vector<std::uint8_t> bytes;
  std::string message;
};

// Runs the whole table through one decoder, chosen by root. An accepted input ends the table at
// once, because there is no error to compare, while a wrong message lets the remaining cases run.
void expect_refusals(const std::vector<Refusal>& cases, bool root) {
  for (const Refusal& c : cases) {
    // The two decoders return different types, so the lambda reduces both to the error text, or to
    // nothing when the input was accepted.
    const auto error = [&]() -> std::optional<std::string> {
      if (root) {
        const auto decoded = decode_directory_root(c.bytes);
        return decoded ? std::nullopt : std::optional(decoded.error());
      }
      const auto decoded = decode_directory_page(c.bytes);
      return decoded ? std::nullopt : std::optional(decoded.error());
    }();
    ASSERT_TRUE(error) << c.rule << ": accepted";
    EXPECT_EQ(*error, c.message) << c.rule;
  }
}

// The refusal cases below are variations of this leaf. If it were not valid by itself, they could
// be refused for a reason other than the one they name.
TEST(DecodeDirectory, SmallLeafOfTheRefusalsIsValid) {
  const auto decoded = decode_directory_page(small_leaf());
  ASSERT_TRUE(decoded) << decoded.error();
  // Header 8, namespace part 3, two counts, id 1, digest 16, size 1 and location 1 add up to 32,
  // the offset at which a surplus byte is reported.
  ASSERT_EQ(small_leaf().size(), 32u);
}

TEST(DecodeDirectory, RefusesPagesThatBreakTheirHeaderOrVarintRules) {
  std::vector<std::uint8_t> oversized = small_leaf();
  // One byte over the limit. The padding is also trailing data, but the expected message is about
  // the size, so the limit has to be tested before the contents.
  oversized.resize(65537);
  std::vector<std::uint8_t> trailing = small_leaf();
  trailing.push_back(0);
  std::vector<std::uint8_t> short_header = small_leaf();
  short_header.resize(7);
  // Cut where the entry count still fits: after a 5-byte file id, inside the digest; after a
  // 2-byte size, inside the location.
  std::vector<std::uint8_t> cut_digest = small_leaf("FF FF FF FF 0F");
  // The digest runs from 18 to 33, so a cut at 32 leaves 14 of its 16 bytes.
  cut_digest.resize(32);
  // The size takes 30 and 31. The lone 0x80 at 32 has its continuation bit set, which promises a
  // byte that does not come.
  std::vector<std::uint8_t> cut_location = small_leaf("05", "AC 02", "80");
  // Each varint case sits just past a limit. In 80 80 80 80 10 the fifth byte adds 0x10 << 28 =
  // 4294967296, one more than 32 bits hold, and 85 00 spells 5 with a needless second byte. Sizes
  // stop at 2^53 - 1, the largest integer JavaScript counts as safe. A size past 64 bits is
  // reported without its value, because the value cannot be represented.
  expect_refusals(
      {
          {"shorter than a header", short_header, "7 bytes cannot hold the 8-byte header"},
          {"a root's magic", encode_directory_root({}), "not a directory page (bad magic)"},
          {"another version", with_byte(small_leaf(), 4, 2),
           "unknown directory version 2, this build reads 1"},
          {"a reserved byte set", with_byte(small_leaf(), 7, 1),
           "reserved header bytes are not zero"},
          {"kind 0", with_byte(small_leaf(), 5, 0), "unknown page kind 0 at offset 5"},
          {"kind 4", with_byte(small_leaf(), 5, 4), "unknown page kind 4 at offset 5"},
          {"over 64 KiB", oversized, "65537 bytes, more than the 65536 a page may have"},
          {"a byte after the end", trailing, "1 unexpected bytes after the end at offset 32"},
          {"cut inside a digest", cut_digest,
           "entry 0 of \"a\": digest at offset 18 needs 16 bytes, 14 left"},
          {"cut inside the last varint", cut_location,
           "entry 0 of \"a\": location at offset 32 runs past the end"},
          {"a 32-bit varint of 6 bytes", small_leaf("85 80 80 80 80 00"),
           "entry 0 of \"a\": file id at offset 13 is longer than 5 bytes"},
          {"a 64-bit varint of 11 bytes", small_leaf("05", "80 80 80 80 80 80 80 80 80 80 01"),
           "entry 0 of \"a\": size at offset 30 is longer than 10 bytes"},
          {"a varint not in its shortest form", small_leaf("85 00"),
           "entry 0 of \"a\": file id at offset 13 is not in its shortest form"},
          {"a file id of 33 bits", small_leaf("80 80 80 80 10"),
           "entry 0 of \"a\": file id 4294967296 at offset 13 is above 4294967295"},
          {"a size of 2^53", small_leaf("05", "80 80 80 80 80 80 80 10"),
           "entry 0 of \"a\": size 9007199254740992 at offset 30 is above 9007199254740991"},
          {"a size past 64 bits", small_leaf("05", "FF FF FF FF FF FF FF FF FF 7F"),
           "entry 0 of \"a\": size at offset 30 is above 9007199254740991"},
      },
      false);
}

TEST(DecodeDirectory, RefusesLeavesThatBreakTheirRules) {
  // Both samples are valid, and each case below changes a copy just enough to break the rule it is
  // named for.
  const auto area = sample_area_leaf();
  const auto resource = sample_resource_leaf();
  // Counts are checked against the bytes left before anything is read: a 5-byte entry count at 12
  // leaves 19 bytes, far too few for 4294967295 entries. Pack ranges may end exactly at the pack's
  // end, so 50+20 fits into 70 and 50+21 does not. The offset UINT64_MAX - 5 plus 20 wraps around
  // to 14, so a plain sum compared with the pack size would accept it.
  expect_refusals(
      {
          {"an empty label", from_hex("57 43 44 50 01 03 00 00 01 00"),
           "namespace 0: label length 0 at offset 9 is not 1 to 32"},
          {"a label of 33 bytes",
           spoiled(resource, [](auto& p) { p.entries.namespaces[0].label = std::string(33, 'x'); }),
           "namespace 0: label length 33 at offset 9 is not 1 to 32"},
          {"a zero byte in a label", from_hex("57 43 44 50 01 03 00 00 01 02 61 00"),
           "namespace 0: label \"a\\0\" at offset 9 holds a zero byte"},
          {"two namespaces in a resource leaf",
           spoiled(resource,
                   [](auto& p) {
                     // A resource leaf holds exactly one namespace, whereas an area leaf may hold
                     // 1 to 255.
                     p.entries.namespaces.push_back({"eor/x", {}});
                   }),
           "the leaf: namespace count 2 at offset 8 is not 1"},
          {"no namespace in an area leaf",
           spoiled(area, [](auto& p) { p.entries.namespaces.clear(); }),
           "the leaf: namespace count 0 at offset 8 is not 1 to 255"},
          {"labels out of order",
           spoiled(area,
                   [](auto& p) {
                     // Only the labels change places, the entries stay. Labels must strictly
                     // ascend, which also rules out the repeated label of the next case.
                     std::swap(p.entries.namespaces[0].label, p.entries.namespaces[1].label);
                   }),
           "namespace 1: label \"eor/cell\" does not ascend after \"eor/portal\""},
          {"a label repeated",
           spoiled(area, [](auto& p) { p.entries.namespaces[1].label = "eor/cell"; }),
           "namespace 1: label \"eor/cell\" does not ascend after \"eor/cell\""},
          {"a namespace without entries", small_leaf("", "", "", "00", "00"),
           "namespace \"a\": no entries at offset 12"},
          {"an entry count the bytes cannot hold",
           small_leaf("05", "01", "00", "00", "FF FF FF FF 0F"),
           "namespace \"a\": 4294967295 entries at offset 12 cannot fit in the 19 bytes left"},
          {"a pack count the bytes cannot hold", small_leaf("05", "01", "00", "FF FF FF FF 0F"),
           "the leaf: 4294967295 packs at offset 11 cannot fit in the 20 bytes left"},
          {"a file id repeated",
           spoiled(resource,
                   [](auto& p) { p.entries.namespaces[0].entries[1].file_id = 0x00010001; }),
           "entry 1 of \"eor/cell\": file id 0x00010001 at offset 41 does not ascend"},
          {"a file id past 32 bits",
           small_leaf("FF FF FF FF 0F", "01", "00 01 " + repeated("D1", 16) + " 01 00", "00", "02"),
           "entry 1 of \"a\": file id 0xFFFFFFFF + 1 at offset 36 is above 0xFFFFFFFF"},
          {"packs out of order",
           spoiled(area, [](auto& p) { std::swap(p.entries.packs[0], p.entries.packs[1]); }),
           "pack 1: digest at offset 63 does not ascend"},
          {"a pack of 2^53 bytes",
           spoiled(area, [](auto& p) { p.entries.packs[0].size = 1ull << 53; }),
           "pack 0: size 9007199254740992 at offset 62 is above 9007199254740991"},
          {"a location past the packs", small_leaf("05", "01", "01"),
           "entry 0 of \"a\": location 1 at offset 31 names pack 0, but the leaf has 0"},
          {"a packed entry past its pack's end",
           spoiled(area, [](auto& p) { p.entries.namespaces[0].entries[0].size = 21; }),
           "entry 0 of \"eor/cell\": bytes 50+21 do not lie inside pack 1 (70 bytes)"},
          {"an offset that overflows with the size",
           spoiled(area,
                   [](auto& p) { p.entries.namespaces[0].entries[0].offset = UINT64_MAX - 5; }),
           "entry 0 of \"eor/cell\": bytes 18446744073709551610+20 do not lie inside pack 1 (70 "
           "bytes)"},
          {"an empty packed entry",
           spoiled(area, [](auto& p) { p.entries.namespaces[0].entries[0].size = 0; }),
           "entry 0 of \"eor/cell\": bytes 50+0 do not lie inside pack 1 (70 bytes)"},
          {"a pack no entry names",
           spoiled(area,
                   [](auto& p) {
                     // The new digest keeps the packs in ascending order, so what remains wrong is
                     // that no entry's location refers to pack 2.
                     p.entries.packs.push_back({filled_sha256(0x30), 9});
                   }),
           "pack 2 is named by no entry"},
          {"no landblocks", spoiled(area, [](auto& p) { p.landblocks.clear(); }),
           "the area leaf: no landblocks at offset 189"},
          {"codes out of order",
           spoiled(area, [](auto& p) { p.landblocks[1].code = p.landblocks[0].code; }),
           "landblock 1: code 0xCD92 at offset 198 does not ascend"},
          {"a code past 16 bits",
           spoiled(area,
                   [](auto& p) {
                     // Codes are stored as deltas. Going from 0xFFFF to 0x0000 wraps to a delta of
                     // 1 in 16 bits, which the decoder must refuse instead of wrapping back to
                     // code 0. The first landblock names all four entries, so none is left
                     // unnamed.
                     p.landblocks = {{0xFFFF, {0, 1, 2, 3}}, {0x0000, {0}}};
                   }),
           "landblock 1: code 0xFFFF + 1 at offset 198 is above 0xFFFF"},
          {"a landblock without positions",
           spoiled(area, [](auto& p) { p.landblocks[1].positions.clear(); }),
           "landblock 1: no positions at offset 199"},
          {"more positions than entries",
           spoiled(area,
                   [](auto& p) {
                     // The count at 193 is refused by itself, before position 4, which would be
                     // out of range too, is read.
                     p.landblocks[0].positions = {0, 1, 2, 3, 4};
                   }),
           "landblock 0: 5 positions at offset 193, but the leaf has 4 entries"},
          {"positions out of order",
           spoiled(area,
                   [](auto& p) {
                     // Positions are deltas as well, so the repeated 1 is stored as 0 at offset
                     // 204.
                     p.landblocks[2].positions = {1, 1};
                   }),
           "landblock 2: position 1 at offset 204 does not ascend"},
          {"a position past the entries",
           spoiled(area, [](auto& p) { p.landblocks[1].positions = {4}; }),
           "landblock 1: position 4 at offset 200 is not below the entry count 4"},
          {"an entry no landblock names",
           spoiled(area,
                   [](auto& p) {
                     // Positions count through the leaf's namespaces in order, so position 3 is
                     // the last of the four entries, entry 1 of "eor/portal". It has to go from
                     // both of these landblocks before it counts as unnamed.
                     p.landblocks[0].positions = {0, 1, 2};
                     p.landblocks[2].positions = {1};
                   }),
           "entry 1 of \"eor/portal\" is named by no landblock"},
          {"a landblock count the bytes cannot hold",
           [] {
             auto bytes = encode_directory_page(sample_area_leaf());
             // Keeps everything up to and including the landblock count at 189, which is then
             // raised to 127, the largest value of a one-byte varint, with nothing behind it.
             bytes.resize(190);
             bytes[189] = 0x7F;
             return bytes;
           }(),
           "the area leaf: 127 landblocks at offset 189 cannot fit in the 0 bytes left"},
      },
      false);
}

TEST(DecodeDirectory, RefusesIndexPagesThatBreakTheirRules) {
  const auto names = sample_index_page();
  // A page of the area tree carries no label, so its ref count is at offset 10 and its first ref
  // at 11; with "eor/cell" the count is at 19.
  const IndexPage area{DirectoryTree::area, 1, "", {page_ref(0, 0xFFFF, 100, 0x01)}};
  // Ranges are stored as distances, so a last key of 0 after a first key of 1 wraps to 4294967295,
  // and 1 + 4294967295 exceeds 32 bits. The keys of the area tree are limited to 16 bits instead.
  // With a single ref in place, 37 bytes follow the count, while two refs need at least 2 * 35 =
  // 70.
  expect_refusals(
      {
          {"a tree of neither kind", with_byte(encode_directory_page(names), 8, 2),
           "the index page: tree 2 at offset 8 is neither 0 (the area tree) nor 1 (a namespace "
           "tree)"},
          {"level 0", spoiled(names, [](auto& p) { p.level = 0; }),
           "the index page: level 0 at offset 9 is not 1 to 3"},
          {"level 4", spoiled(names, [](auto& p) { p.level = 4; }),
           "the index page: level 4 at offset 9 is not 1 to 3"},
          {"no refs", spoiled(names, [](auto& p) { p.refs.clear(); }),
           "the index page of \"eor/cell\": no refs"},
          {"a ref count the bytes cannot hold",
           with_byte(spoiled(names, [](auto& p) { p.refs.resize(1); }), 19, 2),
           "the index page of \"eor/cell\": 2 refs at offset 19 cannot fit in the 37 bytes left"},
          {"namespace refs that touch",
           spoiled(names, [](auto& p) { p.refs[1].first = p.refs[0].last; }),
           "ref 1 of the index page of \"eor/cell\": first key 0x00000100 at offset 57 is not "
           "above the previous ref's last"},
          {"a last key below the first", spoiled(names, [](auto& p) { p.refs[0].last = 0; }),
           "ref 0 of the index page of \"eor/cell\": last key 0x00000001 + 4294967295 at offset 21 "
           "is above 0xFFFFFFFF"},
          {"an area key past 16 bits",
           spoiled(area, [](auto& p) { p.refs[0] = page_ref(0x10000, 0x10000, 100, 0x01); }),
           "ref 0 of the index page: first key 65536 at offset 11 is above 65535"},
          {"an area ref after one ending at 0xFFFF",
           spoiled(area, [](auto& p) { p.refs.push_back(page_ref(0x10000, 0x10000, 100, 0x02)); }),
           "ref 1 of the index page: first key 0xFFFF + 1 at offset 48 is above 0xFFFF"},
          {"an area range past 16 bits",
           spoiled(area, [](auto& p) { p.refs[0] = page_ref(0xFF00, 0x10000, 100, 0x01); }),
           "ref 0 of the index page: last key 0xFF00 + 256 at offset 14 is above 0xFFFF"},
          {"a ref of 7 bytes", spoiled(names, [](auto& p) { p.refs[1].size = 7; }),
           "ref 1 of the index page of \"eor/cell\": size 7 at offset 59 is below 8"},
          {"a ref of 65537 bytes", spoiled(names, [](auto& p) { p.refs[1].size = 65537; }),
           "ref 1 of the index page of \"eor/cell\": size 65537 at offset 59 is above 65536"},
      },
      false);
}

TEST(DecodeDirectory, RefusesRootsThatBreakTheirRules) {
  std::vector<std::uint8_t> trailing = encode_directory_root(sample_root());
  trailing.push_back(0);
  // The area tree may be empty, but only as depth 0 with no refs; any other mix of depth and refs
  // is refused. A namespace tree needs depth 1 to 4 and at least one ref. Byte 5, the kind in a
  // page, is reserved in a root. An empty root is 11 bytes long with its namespace count in the
  // last one, so raising that count leaves 0 bytes for the namespace.
  expect_refusals(
      {
          {"a page's magic", encode_directory_page(sample_resource_leaf()),
           "not a directory root (bad magic)"},
          {"the kind byte set", with_byte(encode_directory_root({}), 5, 1),
           "reserved header bytes are not zero"},
          {"an area tree of depth 5", spoiled_root([](auto& r) { r.area.depth = 5; }),
           "the area tree: depth 5 at offset 8 is not 0 to 4"},
          {"an area tree of depth 0 with refs", spoiled_root([](auto& r) { r.area.depth = 0; }),
           "the area tree: depth 0 with 2 refs"},
          {"an area tree of depth 1 without refs",
           spoiled_root([](auto& r) { r.area.refs.clear(); }),
           "the area tree: depth 1 with 0 refs"},
          {"a namespace tree of depth 0",
           spoiled_root([](auto& r) { r.namespaces[0].pages.depth = 0; }),
           "the tree of \"eor/cell\": depth 0 at offset 95 is not 1 to 4"},
          {"a namespace tree of depth 5",
           spoiled_root([](auto& r) { r.namespaces[0].pages.depth = 5; }),
           "the tree of \"eor/cell\": depth 5 at offset 95 is not 1 to 4"},
          {"a namespace tree without refs",
           spoiled_root([](auto& r) { r.namespaces[0].pages.refs.clear(); }),
           "the tree of \"eor/cell\": depth 2 with 0 refs"},
          {"namespaces out of order",
           spoiled_root([](auto& r) { std::swap(r.namespaces[0], r.namespaces[1]); }),
           "namespace 1: label \"eor/cell\" does not ascend after \"eor/portal\""},
          {"a namespace count the bytes cannot hold", with_byte(encode_directory_root({}), 10, 1),
           "the root: 1 namespaces at offset 10 cannot fit in the 0 bytes left"},
          {"a byte after the end", trailing, "1 unexpected bytes after the end at offset 225"},
      },
      true);
}

// Refs whose page list items take exactly `bytes` (each ref 35 bytes, or 36 with a 2-byte size).
std::vector<PageRef> refs_taking(std::size_t bytes) {
  // A short ref is three one-byte varints and a 32-byte digest. The remainder is spread as one
  // extra byte over the first refs, which works only while it does not exceed the number of refs:
  // 16368 bytes give 467 refs, 23 of them longer.
  const std::size_t count = bytes / 35;
  const std::size_t longer = bytes % 35;
  std::vector<PageRef> refs;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Single odd keys leave a gap between neighbours, so the refs never touch and each key delta
    // fits into one byte. Size 200 needs two varint bytes and size 8 needs one.
    refs.push_back(page_ref(2 * i + 1, 2 * i + 1, i < longer ? 200 : 8, 0x01));
  }
  return refs;
}

TEST(DecodeDirectory, TakesFilesUpToTheirLimitAndNoLonger) {
  // Root: header 8, area tree 2, namespace count 1, label 2, depth 1, ref count 2: 16 bytes.
  DirectoryRoot root;
  root.namespaces = {{"a", {1, refs_taking(DIRECTORY_ROOT_MAX_BYTES - 16)}}};
  ASSERT_EQ(encode_directory_root(root).size(), DIRECTORY_ROOT_MAX_BYTES);
  EXPECT_TRUE(decode_directory_root(encode_directory_root(root)));
  // The last ref is one of the short ones, so its new size adds exactly one byte and takes the
  // root just past the limit.
  root.namespaces[0].pages.refs.back().size = 200;
  const auto refused = decode_directory_root(encode_directory_root(root));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "16385 bytes, more than the 16384 a root may have");

  // Index page: header 8, tree 1, level 1, label 2, ref count 2: 14 bytes.
  IndexPage page{DirectoryTree::resource, 1, "a", refs_taking(DIRECTORY_PAGE_MAX_BYTES - 14)};
  // 65536 - 14 = 65522 bytes make 1872 refs, two of them longer. The count still fits the two
  // bytes allowed for it above.
  ASSERT_EQ(encode_directory_page(page).size(), DIRECTORY_PAGE_MAX_BYTES);
  EXPECT_TRUE(decode_directory_page(encode_directory_page(page)));
  page.refs.back().size = 200;
  const auto refused_page = decode_directory_page(encode_directory_page(page));
  ASSERT_FALSE(refused_page);
  EXPECT_EQ(refused_page.error(), "65537 bytes, more than the 65536 a page may have");
}

TEST(CheckPageFits, TakesAPageThatIsWhatItsRefSays) {
  // Level 0 stands for a leaf. The refs state a size of 8 and a filler digest that do not describe
  // these pages, so check_page_fits compares only kind, tree, level, label and key range. Size and
  // digest have to be checked where the page is loaded.
  const std::pair<DirectoryPage, PageExpectation> fitting[] = {
      {sample_area_leaf(), {DirectoryTree::area, 0, "", page_ref(0xCD92, 0xCD98, 8, 0)}},
      {sample_resource_leaf(),
       {DirectoryTree::resource, 0, "eor/cell", page_ref(0x00010001, 0x00010005, 8, 0)}},
      {sample_index_page(),
       {DirectoryTree::resource, 2, "eor/cell", page_ref(1, 0xFFFFFFFF, 8, 0)}},
      {area_index_page(), {DirectoryTree::area, 1, "", page_ref(0, 0x40, 8, 0)}},
  };
  for (const auto& [page, expectation] : fitting) {
    const auto fits = check_page_fits(page, expectation);
    EXPECT_TRUE(fits) << fits.error();
  }
}

// A page may be well formed and still be the wrong one for its parent's ref. The key range must
// match at both ends: a page that starts later or ends earlier than the ref says is refused, even
// though its keys all lie inside the range.
TEST(CheckPageFits, RefusesAnotherKindTreeLevelLabelOrRange) {
  // The exact range of the sample resource leaf. In the first case it does not suit the area leaf
  // either, yet the message expected there names the kind, so that mismatch is reported ahead of
  // the range.
  const PageRef cells = page_ref(0x00010001, 0x00010005, 8, 0);
  const struct {
    DirectoryPage page;
    PageExpectation expectation;
    const char* message;
  } cases[] = {
      {sample_area_leaf(),
       {DirectoryTree::resource, 0, "eor/cell", cells},
       "the page is an area leaf, its parent's ref names a resource leaf of \"eor/cell\""},
      {sample_resource_leaf(),
       {DirectoryTree::area, 0, "", page_ref(0xCD92, 0xCD98, 8, 0)},
       "the page is a resource leaf of \"eor/cell\", its parent's ref names an area leaf"},
      {sample_resource_leaf(),
       {DirectoryTree::resource, 0, "eor/portal", cells},
       "the page is a resource leaf of \"eor/cell\", its parent's ref names a resource leaf of "
       "\"eor/portal\""},
      {sample_index_page(),
       {DirectoryTree::resource, 0, "eor/cell", page_ref(1, 0xFFFFFFFF, 8, 0)},
       "the page is an index page of level 2 of the tree of \"eor/cell\", its parent's ref names "
       "a resource leaf of \"eor/cell\""},
      {sample_index_page(),
       {DirectoryTree::resource, 1, "eor/cell", page_ref(1, 0xFFFFFFFF, 8, 0)},
       "the page is an index page of level 2 of the tree of \"eor/cell\", its parent's ref names "
       "an index page of level 1 of the tree of \"eor/cell\""},
      {area_index_page(),
       {DirectoryTree::resource, 1, "eor/cell", page_ref(0, 0x40, 8, 0)},
       "the page is an index page of level 1 of the area tree, its parent's ref names an index "
       "page of level 1 of the tree of \"eor/cell\""},
      {sample_resource_leaf(),
       {DirectoryTree::resource, 0, "eor/cell", page_ref(0x00010000, 0x00010005, 8, 0)},
       "the page holds keys 0x00010001 to 0x00010005, its parent's ref says 0x00010000 to "
       "0x00010005"},
      {sample_area_leaf(),
       {DirectoryTree::area, 0, "", page_ref(0xCD92, 0xCD99, 8, 0)},
       "the page holds keys 0xCD92 to 0xCD98, its parent's ref says 0xCD92 to 0xCD99"},
      {sample_index_page(),
       {DirectoryTree::resource, 2, "eor/cell", page_ref(1, 0xFFFFFFFE, 8, 0)},
       "the page holds keys 0x00000001 to 0xFFFFFFFF, its parent's ref says 0x00000001 to "
       "0xFFFFFFFE"},
  };
  for (const auto& c : cases) {
    const auto fits = check_page_fits(c.page, c.expectation);
    // Must stop the test on success, since error() may only be read when there is no value.
    ASSERT_FALSE(fits) << c.message;
    EXPECT_EQ(fits.error(), c.message);
  }
}

}  // namespace
}  // namespace wendlecrow::manifest
