// Area packs: the order contents are laid out in, how packs are cut and kept across releases,
// and bakes with --packs run as a user runs them.
#include "wendlecrow/tools/packsplit/packs.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bundle_fixture.hpp"
#include "packsplit_run.hpp"
#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/resource_builders.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::PackEntry;
using manifest::PackIndex;
using manifest::PackRecord;
using manifest::ShardDigest;
using test::bytes_of;

// A landblock info placing `objects`, then `buildings`.
std::vector<std::uint8_t> info_placing(std::uint32_t id, std::vector<std::uint32_t> objects,
                                       std::vector<std::uint32_t> buildings = {}) {
  dat::LandblockInfo info;
  info.id = id;
  for (const std::uint32_t object : objects) {
    info.objects.push_back({object, testing::frame_at(0, 0, 0)});
  }
  for (const std::uint32_t building : buildings) {
    dat::BuildInfo build;
    build.model_id = building;
    build.frame = testing::frame_at(0, 0, 0);
    info.buildings.push_back(build);
  }
  return testing::landblock_info_bytes(info);
}

std::string key_text(BundleKeyView key) {
  return manifest::format_shard_key(key.namespace_, key.file_id);
}

// The keys of an order, each area's first marked "| ".
std::vector<std::string> order_text(const AreaOrder& order) {
  std::vector<std::string> keys;
  for (const OrderedKey& key : order.keys) {
    keys.push_back((key.starts_area ? "| " : "") + key_text(key.key()));
  }
  return keys;
}

TEST(AreaOrder, LandblocksAscendEachWithRecordsCellsAndItsModelsInWalkOrder) {
  const auto bundle = test::bundle_of({
      // Landblock 0x0202 comes second although its info is listed first here.
      {"eor/cell", 0x0202FFFE, info_placing(0x0202FFFE, {0x0E000001, 0x0E000005})},
      {"eor/cell", 0x0202FFFF, bytes_of("records 0202")},
      {"eor/cell", 0x01010100, bytes_of("cell 0101/0100")},
      {"eor/cell", 0x0101FFFF, bytes_of("records 0101")},
      {"eor/cell", 0x0101FFFE, info_placing(0x0101FFFE, {0x02000001}, {0x0E000001})},
      // A setup whose parts are walked depth-first, before the building.
      {"eor/portal", 0x02000001,
       testing::setup_model_bytes(testing::setup_with_parts(0x02000001, {0x0E000003, 0x0E000002}))},
      {"eor/portal", 0x0E000001, bytes_of("shared by both areas")},
      {"eor/portal", 0x0E000002, bytes_of("part two")},
      {"eor/portal", 0x0E000003, bytes_of("part three")},
      {"eor/portal", 0x0E000005, bytes_of("only 0202")},
      {"eor/portal", 0x0E000009, bytes_of("no area")},
      {"eor/local", 0x21000001, bytes_of("text")},
  });
  const AreaOrder order = area_order(bundle, EntryMap(), dat::KeepSet(), walk_areas(bundle, 1));
  EXPECT_THAT(order_text(order),
              ::testing::ElementsAre(
                  "| eor/cell:0x0101FFFF", "eor/cell:0x0101FFFE", "eor/cell:0x01010100",
                  "eor/portal:0x02000001", "eor/portal:0x0E000003", "eor/portal:0x0E000002",
                  "eor/portal:0x0E000001", "| eor/cell:0x0202FFFF", "eor/cell:0x0202FFFE",
                  "eor/portal:0x0E000005", "| eor/local:0x21000001", "| eor/portal:0x0E000009"));
}

// A setup nested past the depth a walk follows from one landblock is followed from another that
// places it directly: each area is walked on its own, so the part goes with that area.
TEST(AreaOrder, EachAreaIsWalkedOnItsOwn) {
  const auto setup = [](std::uint32_t id, std::uint32_t part) {
    return std::tuple<std::string, std::uint32_t, std::vector<std::uint8_t>>{
        "eor/portal", id, testing::setup_model_bytes(testing::setup_with_parts(id, {part}))};
  };
  const auto bundle = test::bundle_of({
      {"eor/cell", 0x0101FFFE, info_placing(0x0101FFFE, {0x02000010})},
      {"eor/cell", 0x0202FFFE, info_placing(0x0202FFFE, {0x02000014})},
      setup(0x02000010, 0x02000011),
      setup(0x02000011, 0x02000012),
      setup(0x02000012, 0x02000013),
      setup(0x02000013, 0x02000014),
      // Depth 4 from 0x0101: its part is not followed there.
      setup(0x02000014, 0x0E000020),
      {"eor/portal", 0x0E000020, bytes_of("deep part")},
  });
  const AreaOrder order = area_order(bundle, EntryMap(), dat::KeepSet(), walk_areas(bundle, 2));
  EXPECT_THAT(order_text(order),
              ::testing::ElementsAre("| eor/cell:0x0101FFFE", "eor/portal:0x02000010",
                                     "eor/portal:0x02000011", "eor/portal:0x02000012",
                                     "eor/portal:0x02000013", "eor/portal:0x02000014",
                                     "| eor/cell:0x0202FFFE", "eor/portal:0x0E000020"));
}

ShardDigest digest_of(std::uint64_t n) {
  ShardDigest digest{};
  for (std::size_t i = 0; i < 8; ++i) digest[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return digest;
}

// Items of `sizes` bytes over one shared buffer (the plan never reads them), digests 1, 2, ….
std::vector<PackItem> items_of(const std::vector<std::uint8_t>& buffer,
                               const std::vector<std::pair<std::size_t, bool>>& sizes) {
  std::vector<PackItem> items;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    items.push_back({digest_of(i + 1), std::span(buffer).first(sizes[i].first), sizes[i].second});
  }
  return items;
}

TEST(PackPlan, NewPacksBeginBeforeAnAreaOnceTheCurrentOneIsFull) {
  const std::vector<std::uint8_t> buffer(PACK_TARGET_BYTES);
  const std::size_t half = PACK_TARGET_BYTES / 2;
  // Areas: [half, half] fill the first pack; [half] opens the second, which is not full before
  // [full + a tail without a boundary], so they join it; [1] opens the third.
  const auto plan = plan_packs(items_of(buffer, {{half, true},
                                                 {half, false},
                                                 {half, true},
                                                 {PACK_TARGET_BYTES, true},
                                                 {5, false},
                                                 {1, true}}),
                               std::nullopt);
  std::vector<std::size_t> counts;
  for (const auto& pack : plan.new_packs) counts.push_back(pack.size());
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 3, 1}));
  EXPECT_TRUE(plan.kept.empty());
}

// Plays the bake's role for the plan: new packs get made-up digests and are all present.
struct Release {
  PackIndex index;
  std::uint64_t new_bytes = 0;
};

Release bake_plan(std::vector<PackItem> items, const std::optional<PackIndex>& earlier,
                  std::uint64_t& pack_names) {
  std::optional<EarlierPacks> packs;
  if (earlier) packs = EarlierPacks{*earlier, std::vector<bool>(earlier->packs.size(), true)};
  PackPlan plan = plan_packs(std::move(items), packs);
  std::vector<NewPack> written;
  Release release;
  for (const auto& contents : plan.new_packs) {
    NewPack pack;
    pack.record.sha256.fill(0);
    ++pack_names;
    for (std::size_t i = 0; i < 8; ++i) {
      pack.record.sha256[i] = static_cast<std::uint8_t>(pack_names >> (56 - 8 * i));
    }
    for (const PackItem& item : contents) {
      pack.entries.push_back({item.digest, 0, pack.record.size, item.bytes.size()});
      pack.record.size += item.bytes.size();
    }
    release.new_bytes += pack.record.size;
    written.push_back(std::move(pack));
  }
  release.index = assemble_index(std::move(plan), std::move(written));
  EXPECT_TRUE(manifest::decode_pack_index(manifest::encode_pack_index(release.index)));
  return release;
}

std::uint64_t pack_bytes(const PackIndex& index) {
  std::uint64_t total = 0;
  for (const PackRecord& pack : index.packs) total += pack.size;
  return total;
}

std::uint64_t live_bytes(const PackIndex& index) {
  std::uint64_t total = 0;
  for (const PackEntry& entry : index.entries) total += entry.length;
  return total;
}

// 20,000 contents of 1 to 40 KiB in 500 areas (about 400 MiB); each release replaces 1 % of them,
// drawn over the whole world with a fixed seed.
TEST(PackPlan, SmallReleasesWriteLittleAndKeepMostPackBytesLive) {
  const std::vector<std::uint8_t> buffer(40 << 10);
  std::mt19937_64 random(20261214);
  std::vector<std::pair<std::size_t, bool>> sizes;
  for (std::size_t i = 0; i < 20000; ++i) {
    sizes.push_back({1 + random() % (40 << 10), i % 40 == 0});
  }
  std::vector<PackItem> items = items_of(buffer, sizes);
  std::uint64_t pack_names = 0;
  Release release = bake_plan(items, std::nullopt, pack_names);
  EXPECT_EQ(release.index.entries.size(), items.size());
  EXPECT_EQ(bake_plan(items, release.index, pack_names).index, release.index)
      << "an unchanged release keeps every pack and entry";
  std::uint64_t next_digest = items.size() + 1;
  for (int n = 1; n <= 10; ++n) {
    for (int changed = 0; changed < 200; ++changed) {
      items[random() % items.size()].digest = digest_of(next_digest++);
    }
    release = bake_plan(items, release.index, pack_names);
    const double all = static_cast<double>(pack_bytes(release.index));
    EXPECT_LE(static_cast<double>(release.new_bytes), 0.05 * all) << "release " << n;
    EXPECT_EQ(release.index.entries.size(), items.size());
  }
  const double live = static_cast<double>(live_bytes(release.index));
  EXPECT_GE(live, 0.5 * static_cast<double>(pack_bytes(release.index)));
  RecordProperty("live_fraction_after_10_releases",
                 fmt::format("{:.3f}", live / static_cast<double>(pack_bytes(release.index))));
}

TEST(PackPlan, AnEarlierPackLessThanHalfLiveOrMissingIsPackedAgain) {
  const std::vector<std::uint8_t> buffer(100);
  const auto items = items_of(buffer, {{60, true}, {40, false}, {10, true}, {10, false}});
  // Earlier: pack A (digest 0x0A…) held items 1 and 2, pack B held 3 and a content now gone.
  PackIndex earlier;
  PackRecord a{{}, 100}, b{{}, 50};
  a.sha256.fill(0x0A);
  b.sha256.fill(0x0B);
  earlier.packs = {a, b};
  earlier.entries = {{digest_of(1), 0, 0, 60},
                     {digest_of(2), 0, 60, 40},
                     {digest_of(3), 1, 0, 10},
                     {digest_of(99), 1, 10, 40}};
  std::sort(earlier.entries.begin(), earlier.entries.end(),
            [](const auto& x, const auto& y) { return x.digest < y.digest; });

  auto plan = plan_packs(items, EarlierPacks{earlier, {true, true}});
  ASSERT_EQ(plan.kept.size(), 1u) << "B is 10 of 50 bytes live";
  EXPECT_EQ(plan.kept[0], a);
  EXPECT_EQ(plan.kept_entries.size(), 2u);
  ASSERT_EQ(plan.new_packs.size(), 1u);
  EXPECT_EQ(plan.new_packs[0].size(), 2u) << "item 3 leaves B with item 4";

  plan = plan_packs(items, EarlierPacks{earlier, {false, true}});
  EXPECT_TRUE(plan.kept.empty()) << "A is not on disk";
  ASSERT_EQ(plan.new_packs.size(), 1u);
  EXPECT_EQ(plan.new_packs[0].size(), 4u);
}

// --- Bakes with --packs, as a user runs them ---------------------------------------------------

using test::kEpoch;

class PackedBake : public ::testing::Test {
 protected:
  void write_input(
      const std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>>& resources) {
    auto writer = dat::WcaStreamWriter::create(input_);
    ASSERT_TRUE(writer);
    for (const auto& [key, bytes] : resources) {
      ASSERT_TRUE(writer->add(key.first, key.second, 0, bytes));
    }
    ASSERT_TRUE(writer->finish());
  }
  testing::ProcessResult bake(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {testing::packsplit_exe(), "--input", input_.string(),
                                     "--output", out_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_process(args, {{"SOURCE_DATE_EPOCH", kEpoch}});
  }
  // The index the manifest names, checked against its size and digest.
  PackIndex index() {
    const auto source = manifest::open_directory_source(out_.string());
    const auto tree = manifest::load_tree(*source);
    EXPECT_TRUE(tree.packs.has_value());
    if (!tree.packs) return {};
    auto loaded = manifest::load_pack_index(*source, *tree.packs);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? *loaded : PackIndex{};
  }
  std::vector<std::uint8_t> read(const std::string& relative) {
    return testing::read_file(out_ / relative);
  }

  std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>> world() {
    std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>> out;
    out[{"eor/cell", 0xA9B4FFFE}] = info_placing(0xA9B4FFFE, {0x0E000101});  // boot area
    out[{"eor/portal", 0x0E000101}] = bytes_of("boot only");
    out[{"eor/cell", 0x1234FFFE}] = info_placing(0x1234FFFE, {0x0E000201, 0x0E000202});
    out[{"eor/portal", 0x0E000201}] = bytes_of("model of 1234");
    out[{"eor/portal", 0x0E000202}] = bytes_of("same bytes");
    out[{"eor/portal", 0x0E000203}] = bytes_of("same bytes");
    out[{"eor/portal", 0x0E000204}] = {};
    out[{"eor/local", 0x21000001}] = bytes_of("text");
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path input_ = dir_ / "in.wca";
  std::filesystem::path out_ = dir_ / "out";
};

TEST_F(PackedBake, EveryPackedContentIsItsShardAtItsOffset) {
  write_input(world());
  const auto run = bake({"--packs"});
  ASSERT_EQ(run.status, 0) << run.err;
  const PackIndex packed = index();
  // Landblock 1234's info and model, the shared bytes once, the text; not the boot-only model,
  // not the empty resource (the boot area's info is in the boot pack too).
  EXPECT_EQ(packed.entries.size(), 4u);
  ASSERT_EQ(packed.packs.size(), 1u);
  const auto pack = read(manifest::pack_path(packed.packs[0].sha256));
  EXPECT_EQ(manifest::sha256(pack), packed.packs[0].sha256);
  for (const PackEntry& entry : packed.entries) {
    const std::span<const std::uint8_t> bytes = std::span(pack).subspan(entry.offset, entry.length);
    EXPECT_EQ(std::vector(bytes.begin(), bytes.end()),
              read(manifest::prefixed_shard_path(entry.digest)));
  }
  // Area order: the landblock's info first, then its models, then what no area reaches.
  const auto info = world()[{"eor/cell", 0x1234FFFE}];
  EXPECT_TRUE(std::equal(info.begin(), info.end(), pack.begin()));
}

TEST_F(PackedBake, AnUnchangedRebakeRewritesNothingAndAChangeAddsOnlyANewPack) {
  auto resources = world();
  write_input(resources);
  ASSERT_EQ(bake({"--packs"}).status, 0);
  const PackIndex first = index();
  const auto listing = test::tree(out_);
  ASSERT_EQ(bake({"--packs"}).status, 0);
  EXPECT_EQ(index(), first);
  EXPECT_EQ(test::tree(out_), listing);

  resources[{"eor/local", 0x21000001}] = bytes_of("new text");
  write_input(resources);
  ASSERT_EQ(bake({"--packs"}).status, 0);
  const PackIndex second = index();
  ASSERT_EQ(second.packs.size(), 2u) << "the first pack is 3 of 4 contents live";
  EXPECT_TRUE(std::ranges::count(second.packs, first.packs[0]) == 1);

  // --prune keeps what the new index names, and removes the first index (and the old text's
  // shard).
  const auto pruned = bake({"--packs", "--prune"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(pruned.out, ::testing::HasSubstr("pruned 2 files"));
  EXPECT_EQ(
      std::ranges::count_if(std::filesystem::directory_iterator(out_ / "packs"),
                            [](const auto& entry) { return entry.path().extension() == ".index"; }),
      1);
  for (const PackRecord& pack : second.packs) {
    EXPECT_TRUE(std::filesystem::exists(out_ / manifest::pack_path(pack.sha256)));
  }
}

TEST_F(PackedBake, PacksAreAskedForAndNeedVersion2) {
  write_input(world());
  ASSERT_EQ(bake().status, 0);
  EXPECT_FALSE(std::filesystem::exists(out_ / "packs"));
  const auto v1 = bake({"--packs", "--manifest-version", "1"});
  EXPECT_EQ(v1.status, 2);
  EXPECT_EQ(v1.err,
            "error: --packs needs manifest version 2\n\n"
            "Usage: wendlecrow-tools [OPTIONS] --output <DIR>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(v1.out, "");
}

}  // namespace
}  // namespace wendlecrow::tools
