// Writes the generated seed corpus of every fuzz target into <dir>/<target>/<name>: valid inputs
// of each kind built by the test builders, plus a few edge cases. The build runs it, so seeds
// follow the builders; the repository's fuzz/corpus/ keeps only small hand-made and regression
// inputs.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog_file.hpp"
#include "walk_input.hpp"
#include "wendlecrow/manifest/directory.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/manifest/release_record.hpp"
#include "wendlecrow/testing/asset_like.hpp"
#include "wendlecrow/testing/dat_writer.hpp"
#include "wendlecrow/testing/directory_pages.hpp"
#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/lrs_compressor.hpp"
#include "wendlecrow/testing/pack_index_v1.hpp"
#include "wendlecrow/testing/resource_builders.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace {

using namespace wendlecrow;
using testing::Bytes;

// Each generator below gets the same SeedWriter by reference, and its seeds end up in add(), which
// maps a target and a name to one file under the corpus root. Two seeds with the same target and
// name would share a path, so names have to be distinct within a target.
class SeedWriter {
 public:
  // Takes the path by value and moves it into place. Nothing is created on disk until the first
  // add().
  explicit SeedWriter(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Target and name are joined to the root as path components, so both should be relative: with
  // std::filesystem, an absolute right-hand side of / replaces what stands before it.
  void add(std::string_view target, std::string_view name, std::span<const std::uint8_t> bytes) {
    // Runs for every seed. It is not an error when the directory already exists, so the generators
    // need no setup step; a real failure throws.
    std::filesystem::create_directories(dir_ / target);
    testing::write_file(dir_ / target / name, bytes);
  }
  // A seed whose first byte selects what the rest is.
  void add_tagged(std::string_view target, std::string_view name, std::uint8_t tag,
                  const Bytes& bytes) {
    // The braces matter: they build a vector holding the one byte `tag`. With parentheses, tag 2
    // would give two zero bytes instead of the single byte 02.
    Bytes tagged{tag};
    tagged.insert(tagged.end(), bytes.begin(), bytes.end());
    add(target, name, tagged);
  }
  // Writes the characters exactly as given, without a terminator, so an empty text becomes a
  // zero-length input.
  void add_text(std::string_view target, std::string_view name, std::string_view text) {
    add(target, name, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

 private:
  std::filesystem::path dir_;
};

// Most of these seeds go through the test compressor. The last three are spelled out by hand as a
// four-byte little-endian length, a flag byte read from its top bit down, and then the tokens, so
// that each one hits a chosen rule of the format.
void lrs_seeds(SeedWriter& seeds) {
  // The size is part of the seed name and also the second argument of the content builder.
  for (const std::size_t size : {1, 40, 700, 3000}) {
    seeds.add("lrs", "asset" + std::to_string(size),
              testing::compress_lrs(testing::asset_like_bytes(size, size)));
  }
  seeds.add("lrs", "noise", testing::compress_lrs(testing::random_bytes(300, 7)));
  // Stops at the declared length; an overlapping copy; a distance beyond the output's start.
  seeds.add("lrs", "declared_stop", Bytes{5, 0, 0, 0, 0x00, 'h', 'e', 'l', 'l', 'o', 'x', 'y'});
  // Flags 0x40 mean a literal, then a back-reference. The literal gives "a"; the pair 01 04 gives
  // distance 1 and count 4 + 2 = 6. Each copied byte is the one just written, and the declared
  // length 6 ends the copy after five of them: "aaaaaa".
  seeds.add("lrs", "overlap", Bytes{6, 0, 0, 0, 0x40, 'a', 0x01, 0x04});
  // Flags 0x20 mean two literals, then a back-reference. The pair 03 02 gives distance 3 and count
  // 4 while only "ab" has been written, so the first copied byte falls back to output position 0.
  // The later ones have a real source, and the result is "abaaba".
  seeds.add("lrs", "clamped", Bytes{6, 0, 0, 0, 0x20, 'a', 'b', 0x03, 0x02});
}

// A container as the writer lays it out, read back from a scratch file.
Bytes dat_container(std::uint32_t block_size, std::uint32_t files, bool compress) {
  // The scratch directory is declared before the writer, so the writer is destroyed first. The
  // returned bytes are read before either goes away.
  const testing::TempDir dir;
  auto writer = testing::DatWriter::create(dir / "seed.dat", block_size);
  // Failures to create or finish the container abort the whole run, so the build stops instead of
  // going on without these seeds.
  if (!writer) std::abort();
  for (std::uint32_t i = 0; i < files; ++i) {
    // * and % bind equally and from the left, so this is 8 + ((5 * i) % 64), between 8 and 71
    // bytes. File 12 gets 68 bytes and file 13 wraps to 9. With 64-byte blocks, the largest
    // contents are longer than one block.
    const Bytes content = testing::asset_like_bytes(8 + 5 * i % 64, i);
    // Ids rise in steps of three, which leaves unused ids between neighbours. When compression is
    // asked for, it applies to files with an even index only, so one container mixes both forms:
    // with 5 files, 0, 2 and 4 are compressed.
    writer->add_file(0x06000000 + 3 * i, content, {.compress = compress && i % 2 == 0});
  }
  // The container has to be finished before it is read back on the next line.
  if (!writer->finish()) std::abort();
  return testing::read_file(dir / "seed.dat");
}

// The arguments are block size, file count and whether to compress. The five contents of "leaf"
// are 8 to 28 bytes long, while the 70 files of "tree" reach the full range up to 71.
void dat_database_seeds(SeedWriter& seeds) {
  seeds.add("dat_database", "empty", dat_container(64, 0, false));
  seeds.add("dat_database", "leaf", dat_container(64, 5, true));
  seeds.add("dat_database", "leaf_big_blocks", dat_container(1024, 3, false));
  // More files than one node holds: an inner root with leaf children.
  seeds.add("dat_database", "tree", dat_container(64, 70, false));
}

// Covers a container without entries, one with entries of differing content and options under two
// namespaces, including an entry with empty content, and one whose index is edited by hand.
void wca_reader_seeds(SeedWriter& seeds) {
  seeds.add("wca_reader", "empty", testing::WcaBuilder().bytes());
  testing::WcaBuilder builder;
  builder.add("eor/cell", 0xA9B4FFFE, testing::asset_like_bytes(60, 1))
      .add("eor/portal", 0x01000001, testing::asset_like_bytes(200, 2), true)
      .add("eor/portal", 0x06000002, testing::noise_bytes(40, 3))
      .add("eor/portal", 0x0E000003, testing::asset_like_bytes(30, 4), false, true)
      .add("eor/portal", 0x7F000004, {}, true);
  seeds.add("wca_reader", "two_namespaces", builder.bytes());
  // A compressed entry whose frame leaves its content size out, as streaming compressors do.
  const Bytes content = testing::asset_like_bytes(500, 5);
  // The frame is added as if it were plain content, and image() is taken instead of bytes() so
  // that the index can still be changed before it is serialised.
  testing::WcaImage image = testing::WcaBuilder()
                                .add("eor/local", 0x21000001, testing::zstd_frame(content, false))
                                .image();
  // Without this flag the entry would describe the frame itself as its content. Index 0 exists
  // because exactly one entry was added.
  image.index[0].flags |= dat::WCA_FLAG_COMPRESSED;
  // The size recorded here is that of the original content, not of the frame. As the frame does
  // not state it, the index is the place where a reader can learn it.
  image.index[0].size = static_cast<std::uint32_t>(content.size());
  seeds.add("wca_reader", "undeclared_size", image.bytes());
}

// Pairs the sparse and the full builder with both empty and filled part lists, so that mutations
// can start from a record with or without the optional material and with or without parts.
void setup_model_seeds(SeedWriter& seeds) {
  seeds.add("setup_model", "empty",
            testing::setup_model_bytes(testing::setup_with_parts(0x02000001, {})));
  seeds.add(
      "setup_model", "parts",
      testing::setup_model_bytes(testing::setup_with_parts(0x02000002, {0x01000001, 0x01000002})));
  seeds.add("setup_model", "full",
            testing::setup_model_bytes(
                testing::full_setup_model(0x02000003, {0x01000001, 0x02000004, 0x01000005})));
  seeds.add("setup_model", "full_no_parts",
            testing::setup_model_bytes(testing::full_setup_model(0x02000006, {})));
}

// Base record for two landblock seeds. It fills the repeated parts unevenly: one building has two
// portals with lists of three and two ids, the other has no portals. The restriction bit in the
// mask and the table are set together; a caller that drops one has to change the other too.
dat::LandblockInfo busy_landblock() {
  using dat::PortalInternal;
  return {
      .id = 0xA9B4FFFE,
      .num_cells = 3,
      .objects = {{0x02000001, testing::frame_at(1, 2, 3)},
                  {0x01000001, testing::frame_at(4, 5, 6)}},
      .pack_mask = dat::PACK_MASK_RESTRICTIONS,
      .buildings = {{.model_id = 0x01000002,
                     .frame = testing::frame_at(7, 8, 9),
                     .num_leaves = 2,
                     .portals = {PortalInternal{.flags = 1,
                                                .other_cell_id = 0x100,
                                                .other_portal_id = 2,
                                                .stab_list = {1, 2, 3}},
                                 PortalInternal{.flags = 2, .stab_list = {4, 5}}}},
                    {.model_id = 0x02000002, .frame = testing::frame_at(0, 0, 0)}},
      .restriction_tables = dat::RestrictionTable{.tables = {{0x7D640013, 0x7D64}, {2, 3}}},
  };
}

void landblock_seeds(SeedWriter& seeds) {
  seeds.add("landblock", "empty", testing::landblock_info_bytes({.id = 0xA9B4FFFE}));
  seeds.add("landblock", "busy", testing::landblock_info_bytes(busy_landblock(), 8));
  // Works on its own copy, so the "busy" form is built afresh by each call and is not affected by
  // the edits below.
  dat::LandblockInfo no_table = busy_landblock();
  // The mask is replaced, not cleared: the seed keeps a non-zero mask while the table is removed
  // on the next line.
  no_table.pack_mask = 0x2;
  no_table.restriction_tables.reset();
  seeds.add("landblock", "no_table", testing::landblock_info_bytes(no_table));
}

// The surface target's first byte picks the decoder: 0 Surface, 1 SurfaceTexture, 2 Texture.
void surface_seeds(SeedWriter& seeds) {
  // The tag and the builder have to agree. With another tag, a well-formed record would be handed
  // to a different decoder and lose its worth as a valid seed.
  seeds.add_tagged("surface", "coloured", 0,
                   testing::surface_bytes(testing::coloured_surface(0xFF336699)));
  seeds.add_tagged("surface", "textured", 0,
                   testing::surface_bytes(testing::textured_surface(0x05000001, 0x04000001)));
  seeds.add_tagged("surface", "surface_texture", 1,
                   testing::surface_texture_bytes(testing::surface_texture_of(
                       0x05000001, {0x06000001, 0x06000002, 0x06000003})));
  seeds.add_tagged("surface", "surface_texture_empty", 1,
                   testing::surface_texture_bytes(testing::surface_texture_of(0x05000002, {})));
  // The two texture seeds differ in format and in the last argument, a palette id that the plain
  // one leaves at its default.
  seeds.add_tagged("surface", "texture_paletted", 2,
                   testing::texture_bytes(testing::texture_of(0x06000001, 0x65, 0x04000002)));
  seeds.add_tagged("surface", "texture_plain", 2,
                   testing::texture_bytes(testing::texture_of(0x06000002, 0x14)));
}

// Writes the same three surface ids behind each width of the packed count. The number 3 is 03 in
// one byte, 80 03 in two and C0 00 03 00 in four, so the lists end at bytes 21, 22 and 24,
// counting the 8 bytes before the count.
void gfx_obj_seeds(SeedWriter& seeds) {
  const std::vector<std::uint32_t> surfaces = {0x08000001, 0x08000002, 0x08000003};
  for (const unsigned width : {1U, 2U, 4U}) {
    seeds.add("gfx_obj_surfaces", "width" + std::to_string(width),
              testing::gfx_obj_bytes({.surface_ids = surfaces, .count_bytes = width}));
  }
  seeds.add("gfx_obj_surfaces", "none", testing::gfx_obj_bytes({}));
}

// A setup whose parts reach a graphics object with a coloured and a textured surface, a nested
// setup and an id of another kind; the textured surface leads to a surface texture and a
// paletted texture.
std::vector<std::pair<std::uint32_t, Bytes>> walk_world() {
  // Several links are deliberate edge cases for a walk. 0x01000001 is listed twice by the root,
  // and surface 0x08000002 is shared by both graphics objects. 0x0E000001, texture 0x06000001 and
  // the palette ids are referred to but have no record here.
  return {
      {0x02000001, testing::setup_model_bytes(testing::setup_with_parts(
                       0x02000001, {0x01000001, 0x02000002, 0x0E000001, 0x01000001}))},
      {0x02000002, testing::setup_model_bytes(testing::full_setup_model(0x02000002, {0x01000002}))},
      {0x01000001,
       testing::gfx_obj_bytes({.id = 0x01000001, .surface_ids = {0x08000001, 0x08000002}})},
      {0x01000002,
       testing::gfx_obj_bytes({.id = 0x01000002, .surface_ids = {0x08000002}, .count_bytes = 4})},
      {0x08000001, testing::surface_bytes(testing::coloured_surface(0xFF00FF00))},
      {0x08000002, testing::surface_bytes(testing::textured_surface(0x05000001, 0x04000001))},
      {0x05000001, testing::surface_texture_bytes(
                       testing::surface_texture_of(0x05000001, {0x06000001, 0x06000002}))},
      {0x06000002, testing::texture_bytes(testing::texture_of(0x06000002, 0x65, 0x04000002))},
  };
}

// The two "world" seeds hold the same records and differ only in the first argument of
// encode_walk_input.
void walk_seeds(SeedWriter& seeds) {
  seeds.add("walk", "world", fuzz::encode_walk_input(0, walk_world()));
  seeds.add("walk", "world_depth4", fuzz::encode_walk_input(4, walk_world()));
  // A chain of setups deeper than the walk follows.
  std::vector<std::pair<std::uint32_t, Bytes>> chain;
  // Makes setups 0x02000010 to 0x02000016, each naming the next one and the shared graphics
  // object. The last names 0x02000017, which has no record, so the chain ends in a missing id.
  for (std::uint32_t i = 0; i < 7; ++i) {
    chain.emplace_back(0x02000010 + i, testing::setup_model_bytes(testing::setup_with_parts(
                                           0x02000010 + i, {0x02000011 + i, 0x01000001})));
  }
  // One record serves all seven setups, so a graphics object is within reach at every level of the
  // chain. Its surface 0x08000001 is not supplied.
  chain.emplace_back(0x01000001,
                     testing::gfx_obj_bytes({.id = 0x01000001, .surface_ids = {0x08000001}}));
  seeds.add("walk", "deep_chain", fuzz::encode_walk_input(0, chain));
}

// Mixes accepted texts with each kind of refusal. "0x0x12" loses one prefix and then fails at the
// second x; "0x" is empty once the prefix is gone; "100000000" overflows at its ninth digit, while
// the 17 digits ending in 1 are fine because leading zeros add nothing to the value.
void hex_seeds(SeedWriter& seeds) {
  const std::vector<std::string_view> texts = {
      "0xA9B4",    "0XffffFFFF",        "+7f", "0x0x12", "",   "-1",
      "100000000", "00000000000000001", "0x",  "+",      "0x+"};
  // Names come from the position in the list, so inserting a text in the middle renames the seeds
  // after it; append new ones at the end.
  for (std::size_t i = 0; i < texts.size(); ++i)
    seeds.add_text("hex_u32", "text" + std::to_string(i), texts[i]);
}

// Covers catalogs without entries, with and without the full-digest flag, and one with entries.
void catalog_seeds(SeedWriter& seeds) {
  using manifest::CatalogEntry;
  using manifest::NamespaceCatalog;
  seeds.add("catalog", "empty",
            fuzz::catalog_file_bytes(NamespaceCatalog::new_("eor/portal", 0, {})));
  seeds.add("catalog", "empty_full_sha",
            fuzz::catalog_file_bytes(
                NamespaceCatalog::new_("eor/portal", manifest::CATALOG_FLAG_FULL_SHA256, {})));
  // Ids ascend but 0x0E000007 occurs twice, with different digests and sizes. The last entry takes
  // the largest 32-bit id and the largest 64-bit size.
  std::vector<CatalogEntry> entries = {
      {.file_id = 0x0E000002, .digest = {1, 2, 3}, .size = 127},
      {.file_id = 0x0E000007, .digest = {0xFF}, .size = 300},
      {.file_id = 0x0E000007, .digest = {}, .size = 0},
      {.file_id = 0xFFFFFFFF, .digest = {9}, .size = UINT64_MAX},
  };
  seeds.add("catalog", "entries",
            fuzz::catalog_file_bytes(NamespaceCatalog::new_("eor/cell", 0, entries)));
}

// Manifests of both versions as the bake writes them, small enough for the fuzzer to rework.
void tree_seeds(SeedWriter& seeds) {
  const std::string sha(64, 'a');
  // The shared middle of both manifests. It starts after the version member and stops just behind
  // the boot pack's digest, with the boot_pack object still open: v1 adds "covers" before closing
  // it, v2 closes it at once.
  const std::string common =
      R"("generated_at": "2024-01-01T00:00:00Z", "source": {"portal_dat_iteration": 1, )"
      R"("cell_dat_iteration": 2, "local_dat_iteration": 3}, "boot_pack": {"url": "boot.wca", )"
      R"("size": 28, "sha256": ")" +
      sha + "\"";
  seeds.add_text("tree", "v1",
                 R"({"version": 1, )" + common +
                     R"(, "covers": ["a:0x00000001"]}, "shards": )"
                     R"({"a/b:0x00000002": {"sha256": ")" +
                     sha + R"(", "size": 3, "url": "shards/)" + sha + R"(.bin"}}})");
  // The names in braces inside the two templates are literal text of the manifest; nothing is
  // substituted here.
  seeds.add_text("tree", "v2",
                 R"({"version": 2, )" + common +
                     R"(}, "catalog_version": 1, "namespaces": ["a", "eor/cell", "eor/portal"], )"
                     R"("shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin", )"
                     R"("catalog_url_template": "manifest/{namespace_slug}.bin"})");
}

// Indexes of both versions: the writer's form, the wide form with offsets past 32 bits, the
// empty index.
void pack_index_seeds(SeedWriter& seeds) {
  using manifest::PackEntry;
  using manifest::PackIndex;
  using manifest::PackRecord;
  // Fills a whole digest with one byte, so the order of the fill values is the order of the
  // digests.
  const auto digest = [](std::uint8_t fill) {
    manifest::ShardDigest out{};
    out.fill(fill);
    return out;
  };
  // A valid index has packs and entries ascending by digest, and every pack in use. Entries follow
  // digest order, not offset: the third covers bytes 0 to 40 of pack 0 and the second bytes 40 to
  // 100, which together fill its 100 bytes. The first entry fills the 7 bytes of pack 1.
  PackIndex index;
  index.packs = {PackRecord{{0x10}, 100}, PackRecord{{0x20, 1}, 7}};
  index.entries = {PackEntry{digest(0x01), 1, 0, 7}, PackEntry{digest(0x02), 0, 40, 60},
                   PackEntry{digest(0x03), 0, 0, 40}};
  seeds.add("pack_index", "two_packs", manifest::encode_pack_index(index));
  seeds.add("pack_index", "two_packs_v1", testing::encode_pack_index_v1(index));
  seeds.add("pack_index", "empty", manifest::encode_pack_index({}));
  // The first entry starts at 2^32 and is 16 bytes long, ending exactly at the pack's size of 2^32
  // + 16. Only the index is written, so no pack of that size is needed. It goes through the v1
  // encoder alone because the current version has 32-bit offsets.
  PackIndex wide;
  wide.packs = {PackRecord{{0x30}, 0x1'0000'0010}};
  wide.entries = {PackEntry{digest(0x04), 0, 0x1'0000'0000, 16}, PackEntry{digest(0x05), 0, 0, 1}};
  seeds.add("pack_index", "past_32_bits_v1", testing::encode_pack_index_v1(wide));
}

// Directory files of every kind: roots with and without trees, the worked example of the format
// doc, an area leaf, index pages of both kinds of tree.
void directory_seeds(SeedWriter& seeds) {
  namespace pages = testing::directory_pages;
  using manifest::DirectoryTree;
  seeds.add("directory", "root", manifest::encode_directory_root(pages::sample_root()));
  seeds.add("directory", "root_empty", manifest::encode_directory_root({}));
  seeds.add("directory", "documented_leaf",
            manifest::encode_directory_page(pages::documented_leaf()));
  seeds.add("directory", "resource_leaf",
            manifest::encode_directory_page(pages::sample_resource_leaf()));
  seeds.add("directory", "area_leaf", manifest::encode_directory_page(pages::sample_area_leaf()));
  seeds.add("directory", "index_page", manifest::encode_directory_page(pages::sample_index_page()));
  // Built in place to give the area tree an index page of its own. The second reference begins at
  // 0x40, the value at which the first one ends.
  const manifest::IndexPage area{
      DirectoryTree::area,
      1,
      "",
      {pages::page_ref(0, 0x40, 8000, 0x51), pages::page_ref(0x40, 0xFFFF, 20, 0x52)}};
  seeds.add("directory", "area_index_page", manifest::encode_directory_page(area));
}

// Release records: the first byte selects a record (0) or a payload (1). A record as the bake
// signs it, with the committed test key; payloads with and without expiry and files.
void release_record_seeds(SeedWriter& seeds) {
  // The key is read from the source tree, so the generator needs that tree at run time, not just
  // its own binary.
  const auto key_path =
      std::filesystem::path(testing::source_dir()) / "testing/conformance/keys/test.pem";
  const auto key = manifest::Ed25519PrivateKey::parse_pem(testing::read_file(key_path));
  if (!key) std::abort();
  // The three paths are in ascending byte order: "manifest.json" precedes "manifest/..." because
  // '.' (0x2E) sorts before '/' (0x2F).
  manifest::ReleasePayload payload{7,
                                   1900000000,
                                   {{"boot.wca", 28, std::string(64, 'b')},
                                    {"manifest.json", 512, std::string(64, 'a')},
                                    {"manifest/eor-portal.bin", 24, std::string(64, 'c')}}};
  // Encoded once, before the payload is changed below, so the signed record and the bare payload
  // seed carry the same text.
  const std::string text = manifest::encode_release_payload(payload);
  const auto tagged_text = [&](std::string_view name, std::uint8_t tag, std::string_view body) {
    seeds.add_tagged("release_record", name, tag, Bytes(body.begin(), body.end()));
  };
  tagged_text("record", 0, manifest::encode_release_record(text, *key));
  tagged_text("payload", 1, text);
  // From here the payload is cut down step by step, and each seed inherits the earlier cuts: no
  // expiry, then only the boot.wca entry, then no files at all.
  payload.expires.reset();
  payload.files.resize(1);
  tagged_text("payload_one_file", 1, manifest::encode_release_payload(payload));
  payload.files.clear();
  tagged_text("payload_no_files", 1, manifest::encode_release_payload(payload));
  // Written by hand because a payload holds a single list of files, so the encoder cannot be made
  // to repeat the member.
  tagged_text("payload_repeated", 1, R"({"release_version": 1, "files": [], "files": []})");
}

// Answers a loopback store does not give on demand (fuzz/corpus/s3_xml/ holds real ones): a
// batch delete that failed for some keys, references of every kind, a bad reference, sizes at and
// past 64 bits.
void s3_xml_seeds(SeedWriter& seeds) {
  // The first key carries an escaped ampersand and stands for live/a&b; the second message has a
  // line break inside its text.
  seeds.add_text("s3_xml", "delete_errors",
                 "<?xml version='1.0' encoding='UTF-8'?>\n<DeleteResult><Error><Key>live/a&amp;b"
                 "</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error><Error>"
                 "<Key>live/c</Key><Code>InternalError</Code><Message>try\nagain</Message>"
                 "</Error></DeleteResult>");
  // &#x44; is the letter D, so the code reads SlowDown. &#x1F600; needs four bytes in UTF-8. The
  // tail holds an undefined entity, a bare ampersand and a surrogate code point, which XML does
  // not allow as a character.
  seeds.add_text("s3_xml", "references",
                 "<Error><Code>Slow&#x44;own</Code><Message>caf&#233; &#x1F600; &lt;&gt;&quot;"
                 "&apos;&amp; &unknown; & &#xD800;</Message></Error>");
  // The first size is 2^64 - 1, the largest value of an unsigned 64-bit integer; the second is one
  // more and no longer fits.
  seeds.add_text("s3_xml", "sizes",
                 "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t"
                 "</NextContinuationToken><Contents><Key>a</Key><Size>18446744073709551615</Size>"
                 "</Contents><Contents><Key>b</Key><Size>18446744073709551616</Size></Contents>"
                 "</ListBucketResult>");
}

// The settings target's first byte picks the reader: 0 and 1 a credentials file (profiles
// "default" and "work"), 2 a DEST, 3 an endpoint.
void s3_config_seeds(SeedWriter& seeds) {
  const auto text = [](std::string_view body) { return Bytes(body.begin(), body.end()); };
  seeds.add_tagged("s3_config", "file_default", 0,
                   text("[default]\naws_access_key_id = AKIDEXAMPLE\n"
                        "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\n"));
  // Packs many spellings into one file: CRLF line ends, both comment signs, blanks around the
  // profile name, spaces and a tab around '=', a value that itself contains '=', and a key besides
  // the credentials.
  seeds.add_tagged("s3_config", "file_profiles", 1,
                   text("# shared\r\n[default]\r\naws_access_key_id=A\r\n\r\n[ work ]\r\n"
                        "; keys of work\r\n  aws_access_key_id =  test:tester \r\n"
                        "aws_secret_access_key\t= testing\r\naws_session_token = a=b=\r\n"
                        "region = us-east-1\r\n"));
  // The profile has no secret key, and the text stops inside an unclosed section header without a
  // final newline.
  seeds.add_tagged("s3_config", "file_lacking", 1, text("[work]\naws_access_key_id = A\n[x"));
  // The later entries stray from the plain form one at a time: an empty path segment, a capital
  // letter in the bucket name, and a single slash after the scheme.
  const std::string_view destinations[] = {"s3://game", "s3://game-assets.eu/live/v2/",
                                           "s3://game/a//b", "s3://Game/x", "s3:/game"};
  for (std::size_t i = 0; i < std::size(destinations); ++i) {
    seeds.add_tagged("s3_config", "dest" + std::to_string(i), 2, text(destinations[i]));
  }
  // A host with a port, repeated trailing slashes, a different scheme, a path after the host, and
  // a scheme with no host.
  const std::string_view endpoints[] = {"http://127.0.0.1:9000", "https://s3.example.net///",
                                        "ftp://host", "http://host/path", "http://"};
  for (std::size_t i = 0; i < std::size(endpoints); ++i) {
    seeds.add_tagged("s3_config", "endpoint" + std::to_string(i), 3, text(endpoints[i]));
  }
}

}  // namespace

// The generators do not depend on one another, so their order is free. The directory is not
// emptied first, so a seed that has been renamed leaves its old file behind.
int main(int argc, char** argv) {
  // Exactly one argument is accepted; otherwise nothing is written and the exit status is 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  SeedWriter seeds(argv[1]);
  lrs_seeds(seeds);
  dat_database_seeds(seeds);
  wca_reader_seeds(seeds);
  setup_model_seeds(seeds);
  landblock_seeds(seeds);
  surface_seeds(seeds);
  gfx_obj_seeds(seeds);
  walk_seeds(seeds);
  hex_seeds(seeds);
  catalog_seeds(seeds);
  pack_index_seeds(seeds);
  directory_seeds(seeds);
  release_record_seeds(seeds);
  tree_seeds(seeds);
  s3_xml_seeds(seeds);
  s3_config_seeds(seeds);
  // Reached only when no generator aborted or threw, so a zero status tells the build that every
  // seed call was completed.
  return 0;
}
