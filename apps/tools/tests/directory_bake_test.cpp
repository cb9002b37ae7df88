// Bakes with --directory, run as a user runs them: the option, a directory that says what the
// catalogs, the pack index and the area walk say, pages within their bounds, a release that
// keeps the pages of what it did not change, and --prune's one release of grace.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "directory_reading.hpp"
#include "directory_world.hpp"
#include "packsplit_run.hpp"
#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/tools/packsplit/pack_order.hpp"
#include "world.hpp"

namespace wendlecrow::tools {
namespace {

using test::bundle_of_world;
using test::lists_any;
using test::one_percent_changed;
using test::ResourceKey;
using test::walked_lists;
using test::write_world_archive;

// Every test gets its own generated world and output directory below one temporary directory, so a
// bake or a damaged file in one test cannot affect another.
class DirectoryBake : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(world_);
    // The seed is fixed so that the tests meet the same world in every run. 3u << 20 asks for 3
    // MiB of resources.
    ASSERT_TRUE(sample_world::generate_world(
        {.output = world_, .seed = 21, .resources = 2500, .bytes = 3u << 20}));
  }

  std::vector<std::string> world_inputs() const {
    return {"--eor-portal", (world_ / "client_portal.dat").string(),
            "--eor-cell",   (world_ / "client_cell_1.dat").string(),
            "--eor-local",  (world_ / "client_local_English.dat").string()};
  }

  // Takes args by value, so the caller's list stays without --output and can serve for another
  // bake.
  testing::ProcessResult bake(std::vector<std::string> args, const std::filesystem::path& out) {
    args.insert(args.end(), {"--output", out.string()});
    return test::packsplit_at_epoch(args);
  }

  // A failed ASSERT_EQ returns from this helper but not from the test that called it, which goes
  // on with its next statement.
  void bake_ok(const std::vector<std::string>& args, const std::filesystem::path& out) {
    const auto run = bake(args, out);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // dir_ comes first because the initializers of world_ and out_ read it.
  testing::TempDir dir_;
  std::filesystem::path world_ = dir_ / "world";
  std::filesystem::path out_ = dir_ / "out";
};

TEST_F(DirectoryBake, TheOptionNeedsVersion2AndIsInTheHelp) {
  const std::string usage =
      "\n\nUsage: wendlecrow-tools [OPTIONS] --output <DIR>\n\nFor more information, try "
      "'--help'.\n";
  // When both options meet version 1, the message names --packs alone, so the order of the two
  // checks is part of what is tested.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--directory", "--manifest-version", "1"}, "--directory needs manifest version 2"},
      {{"--packs", "--directory", "--manifest-version", "1"}, "--packs needs manifest version 2"},
  };
  for (const auto& [args, message] : refused) {
    // The inputs are complete and valid, which leaves the option and version as the reason for the
    // refusal.
    auto with_inputs = world_inputs();
    with_inputs.insert(with_inputs.end(), args.begin(), args.end());
    const auto run = bake(with_inputs, out_);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "error: " + message + usage);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(out_));
  }
  const auto help = test::packsplit_at_epoch({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, ::testing::HasSubstr("--directory"));
  EXPECT_THAT(help.out, ::testing::HasSubstr("Also write the paged directory"));

  // Without the option: no directory and no member.
  bake_ok(world_inputs(), out_);
  EXPECT_FALSE(std::filesystem::exists(out_ / manifest::DIRECTORY_DIR));
  // The word may not appear anywhere in the manifest's text, which covers a member of that name
  // whatever its value.
  EXPECT_THAT(testing::read_text(out_ / manifest::MANIFEST_PATH),
              ::testing::Not(::testing::HasSubstr("directory")));
}

// With and without packs: every catalog resource is in its namespace's tree as the catalog and
// the index say, every landblock's list is its area walk, and every file keeps its bounds.
TEST_F(DirectoryBake, EntriesAndListsSayWhatTheCatalogsTheIndexAndTheWalkSay) {
  // The expected lists come from walking the world itself, not from the baked output, so they are
  // an independent measure for both runs of the loop.
  const ResourceBundle bundle = bundle_of_world(world_);
  const auto walked = walked_lists(bundle);
  for (const bool packs : {false, true}) {
    SCOPED_TRACE(packs ? "with --packs" : "without --packs");
    const std::filesystem::path out = dir_ / (packs ? "packed" : "plain");
    auto args = world_inputs();
    args.push_back("--directory");
    if (packs) args.push_back("--packs");
    bake_ok(args, out);

    const test::ReadDirectory read = test::read_baked_directory(out);
    const auto source = manifest::open_directory_source(out.string());
    const manifest::BakedTree tree = manifest::load_tree(*source);
    ASSERT_TRUE(tree.problems.empty());
    std::optional<manifest::PackIndex> index;
    if (packs) {
      ASSERT_TRUE(tree.packs);
      index = manifest::load_pack_index(*source, *tree.packs).value();
    }
    const auto entries = test::resource_entries(read);
    // Equal counts, together with the lookup of every catalog resource below, leave no room for an
    // entry that the catalogs do not have.
    ASSERT_EQ(entries.size(), tree.resources.size());
    std::size_t packed = 0;
    for (const manifest::TreeResource& resource : tree.resources) {
      const auto& [entry, pack] = entries.at({resource.namespace_, resource.file_id});
      EXPECT_EQ(entry.size, resource.size) << resource.file_id;
      EXPECT_EQ(manifest::hex_encode_16(entry.digest), resource.digest) << resource.file_id;
      // The pack index is searched by content digest, not by namespace and id. Without packs there
      // is no index, and then no entry may name a pack.
      const manifest::PackEntry* in_index = index ? index->find(entry.digest) : nullptr;
      ASSERT_EQ(pack.has_value(), in_index != nullptr) << resource.file_id;
      if (in_index == nullptr) continue;
      EXPECT_EQ(*pack, index->packs.at(in_index->pack));
      EXPECT_EQ(entry.offset, in_index->offset);
      ++packed;
    }
    // Guards the loop above against passing without having compared a pack: some resource must be
    // packed with --packs, and none without it.
    EXPECT_EQ(packed > 0, packs);

    EXPECT_EQ(test::landblock_lists(read), walked);
    // Depth 1 means that the root refers to the area leaves directly, with no index pages between.
    EXPECT_EQ(read.root.area.depth, 1);
    EXPECT_LE(read.root_size, manifest::DIRECTORY_ROOT_MAX_BYTES);
    for (const auto& [ref, leaf] : read.area_leaves) {
      // A leaf of several landblocks can still be cut into smaller squares, so it has to meet the
      // target. A leaf of one landblock cannot, and is held to the larger page limit instead.
      const bool single = ref.first == ref.last;
      EXPECT_LE(ref.size, single ? manifest::DIRECTORY_PAGE_MAX_BYTES : AREA_LEAF_TARGET_BYTES);
    }
    for (const auto& [label, leaves] : read.resource_leaves) {
      for (const auto& leaf : leaves) EXPECT_LE(leaf.ref.size, manifest::DIRECTORY_PAGE_MAX_BYTES);
    }
    const auto verified = test::packsplit_at_epoch({"verify", out.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }
}

// The landblock codes identify an area leaf across two releases, where its page's digest would
// change with its contents.
std::vector<std::uint16_t> codes_of(const manifest::AreaLeaf& leaf) {
  std::vector<std::uint16_t> codes;
  for (const auto& landblock : leaf.landblocks) codes.push_back(landblock.code);
  return codes;
}

TEST_F(DirectoryBake, AReleaseKeepsTheLeavesOfWhatItDidNotChange) {
  const ResourceBundle bundle = bundle_of_world(world_);
  const std::set<ResourceKey> changed = one_percent_changed(bundle, walked_lists(bundle));
  const auto input = dir_ / "release.wca";
  const std::vector<std::string> args = {"--input", input.string(), "--packs", "--directory"};
  write_world_archive(input, bundle);
  // Both bakes use the same input path and output directory, so the second is a release over the
  // first. The first directory has to be read before that second bake runs.
  bake_ok(args, out_);
  const test::ReadDirectory before = test::read_baked_directory(out_);
  write_world_archive(input, bundle, changed);
  bake_ok(args, out_);
  const test::ReadDirectory after = test::read_baked_directory(out_);

  // Area leaves, named by their landblocks: each that lists no changed resource is kept.
  std::map<std::vector<std::uint16_t>, manifest::PageRef> area_after;
  for (const auto& [ref, leaf] : after.area_leaves) area_after.emplace(codes_of(leaf), ref);
  std::size_t kept = 0, rewritten = 0;
  for (const auto& [ref, leaf] : before.area_leaves) {
    // Entries carry the size and digest of their resources, so a leaf that lists a changed one is
    // expected to differ and is counted without being compared.
    if (lists_any(leaf.entries, changed)) {
      ++rewritten;
      continue;
    }
    ++kept;
    const auto it = area_after.find(codes_of(leaf));
    ASSERT_NE(it, area_after.end()) << "the leaf of " << ref.first << ".." << ref.last;
    // Equal refs mean the same range, size and digest, so the page is the same file in both
    // releases.
    EXPECT_EQ(it->second, ref) << "the leaf of " << ref.first << ".." << ref.last;
  }
  // Both kinds must occur, or the loop would have shown nothing about keeping leaves next to
  // changed ones.
  EXPECT_GT(kept, 0u);
  EXPECT_GT(rewritten, 0u);

  // Resource leaves, named by namespace and range: one cut at id hashes on both sides (not at the
  // size limit) that lists no changed resource is kept.
  std::size_t kept_resource_leaves = 0;
  for (const auto& [label, leaves] : before.resource_leaves) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, manifest::PageRef> ranges_after;
    for (const auto& leaf : after.resource_leaves.at(label)) {
      ranges_after.emplace(std::pair(leaf.ref.first, leaf.ref.last), leaf.ref);
    }
    // The first leaf starts where the namespace starts, which no change of contents can move, so
    // it counts as beginning at a cut.
    bool begins_at_cut = true;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const auto& [ref, leaf] = leaves[i];
      // The last leaf ends with the namespace, which counts as a cut like an id whose hash is a
      // multiple of RESOURCE_LEAF_CUT.
      const bool ends_at_cut =
          manifest::fmix32(ref.last) % RESOURCE_LEAF_CUT == 0 || i + 1 == leaves.size();
      // A boundary set by the size limit depends on the entries before it and may move with them,
      // so both ends must be cuts. If leaf A ends at a cut, B at the size limit and C at a cut, A
      // qualifies when its beginning does, B fails by its end and C by its beginning.
      if (begins_at_cut && ends_at_cut && !lists_any(leaf.entries, changed)) {
        ++kept_resource_leaves;
        const auto it = ranges_after.find({ref.first, ref.last});
        ASSERT_NE(it, ranges_after.end()) << label << " " << ref.first;
        EXPECT_EQ(it->second, ref) << label << " " << ref.first;
      }
      begins_at_cut = ends_at_cut;
    }
  }
  EXPECT_GT(kept_resource_leaves, 0u);
}

// The bake's own --prune keeps the directory of this release and of the one it replaces, and
// removes other files of the forms a bake writes in directory/.
TEST_F(DirectoryBake, PruneKeepsOneReleaseOfGrace) {
  const ResourceBundle bundle = bundle_of_world(world_);
  const auto input = dir_ / "grace.wca";
  const auto directory = out_ / manifest::DIRECTORY_DIR;
  // Names carry the directory/ prefix so that they compare directly with the paths from reached. A
  // missing directory gives the empty set.
  const auto on_disk = [&] {
    std::set<std::string> names;
    if (!std::filesystem::exists(directory)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      names.insert(std::string(manifest::DIRECTORY_DIR) + "/" + entry.path().filename().string());
    }
    return names;
  };
  // Reads the release that the tree holds now, so it has to be called after that release's bake
  // and before the next one. A release without a directory gives the empty set.
  const auto reached = [&] {
    const auto source = manifest::open_directory_source(out_.string());
    const auto tree = manifest::load_tree(*source);
    std::set<std::string> paths;
    if (!tree.directory) return paths;
    const auto files = manifest::directory_file_paths(*source, *tree.directory);
    EXPECT_TRUE(files) << files.error();
    if (files) paths.insert(files->begin(), files->end());
    return paths;
  };
  const auto join = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const std::string notes = std::string(manifest::DIRECTORY_DIR) + "/notes.txt";
  // Has the form of a baked page's name, 64 hex digits and .page, so prune may remove it, unlike
  // notes.txt.
  const std::string stray =
      std::string(manifest::DIRECTORY_DIR) + "/" + std::string(64, '0') + ".page";
  const std::vector<std::string> with_directory = {"--input", input.string(), "--directory",
                                                   "--prune"};
  const std::vector<std::string> without_directory = {"--input", input.string(), "--prune"};
  const auto cells = landblocks_with_cells(bundle);
  // The front and back landblocks are used so that the two changes fall on different resources. A
  // landblock 0xA9B4 would give the id 0xA9B4FFFF.
  const ResourceKey first_change{"eor/cell", (cells.front() << 16) | 0xFFFF};
  const ResourceKey second_change{"eor/cell", (cells.back() << 16) | 0xFFFF};

  write_world_archive(input, bundle);
  // This bake has no --prune. The two extra files are added after it, so the next bake is the
  // first that could remove them.
  bake_ok({"--input", input.string(), "--directory"}, out_);
  const std::set<std::string> first = reached();
  testing::write_file(out_ / notes, std::string("not a bake's"));
  testing::write_file(out_ / stray, std::string("no release names it"));

  write_world_archive(input, bundle, {first_change});
  bake_ok(with_directory, out_);
  const std::set<std::string> second = reached();
  EXPECT_NE(second, first);
  // The stray page is gone, while the files of both releases and the notes remain.
  EXPECT_EQ(on_disk(), join(join(first, second), {notes}));

  // Keeps first_change in the list and adds second_change, so that the third release differs from
  // the second.
  write_world_archive(input, bundle, {first_change, second_change});
  bake_ok(with_directory, out_);
  const std::set<std::string> third = reached();
  // Files that only the first release reached are gone by now, as its grace lasted for one
  // release.
  EXPECT_EQ(on_disk(), join(join(second, third), {notes}));

  // A bake without the directory still gives the replaced release's its grace, and the next
  // removes it.
  bake_ok(without_directory, out_);
  EXPECT_EQ(on_disk(), join(third, {notes}));
  bake_ok(without_directory, out_);
  // The replaced release had no directory either, so no page or root has a claim to stay. The
  // notes survive because their name is not of a baked form.
  EXPECT_EQ(on_disk(), std::set<std::string>{notes});
}

// When the replaced release's directory cannot be read whole, which files are its is not known:
// prune leaves directory/ as it is.
TEST_F(DirectoryBake, PruneLeavesTheDirectoryAloneWhenTheReplacedOneCannotBeRead) {
  const ResourceBundle bundle = bundle_of_world(world_);
  const auto input = dir_ / "damaged.wca";
  write_world_archive(input, bundle);
  bake_ok({"--input", input.string(), "--directory"}, out_);
  // Loaded before the next bake replaces the manifest, as the url of the old root is needed again
  // at the end.
  const auto tree = manifest::load_tree(*manifest::open_directory_source(out_.string()));
  ASSERT_TRUE(tree.directory);
  // Without a readable root the pages of this release cannot be listed, which is the condition
  // under test.
  testing::write_file(out_ / tree.directory->url, std::string("damaged root"));
  const std::string stray = std::string(64, '0') + ".page";
  testing::write_file(out_ / manifest::DIRECTORY_DIR / stray, std::string("stray"));

  // The change makes the new release differ, so that the old root is no longer one the new
  // manifest names and its survival depends on prune.
  const ResourceKey change{"eor/cell", (landblocks_with_cells(bundle).front() << 16) | 0xFFFF};
  write_world_archive(input, bundle, {change});
  bake_ok({"--input", input.string(), "--directory", "--prune"}, out_);
  EXPECT_TRUE(std::filesystem::exists(out_ / tree.directory->url));
  // The preceding test shows that prune removes a file of this name when the replaced directory
  // can be read.
  EXPECT_TRUE(std::filesystem::exists(out_ / manifest::DIRECTORY_DIR / stray));
}

}  // namespace
}  // namespace wendlecrow::tools
