// What `packsplit report --base OLD NEW` says a release costs to upload is what
// `publish --dry-run` of NEW plans against a store that holds OLD, published there for real:
// uploads, their bytes and the link copies, for a release with changes, for a change of manifest
// version, for an unchanged release, for a signed one, for packed ones and for one with a
// directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "../report_page.hpp"
#include "publish_fixture.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/locations.hpp"

namespace wendlecrow::tools::test {
namespace {

struct DryRun {
  std::uint64_t uploads = 0, bytes = 0, copies = 0;
};

DryRun dry_run_totals(const std::string& out) {
  const std::string start = "publish: dry run: ";
  const std::size_t at = out.rfind(start);
  unsigned long long uploads = 0, bytes = 0, copies = 0, unchanged = 0;
  int end = 0;
  const int read = at == std::string::npos
                       ? 0
                       : std::sscanf(out.c_str() + at + start.size(),
                                     "%llu to upload (%llu bytes), %llu to copy, %llu unchanged, 0 "
                                     "to delete; nothing was sent\n%n",
                                     &uploads, &bytes, &copies, &unchanged, &end);
  EXPECT_TRUE(read == 4 && end > 0 && at + start.size() + end == out.size()) << out;
  if (read != 4) return {};
  return {uploads, bytes, copies};
}

nlohmann::json upload_in_report(const std::filesystem::path& old_tree,
                                const std::filesystem::path& new_tree,
                                const std::filesystem::path& page) {
  const auto run =
      testing::run_process({testing::packsplit_exe(), "report", "--base", old_tree.string(),
                            "--output", page.string(), new_tree.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto data = page_data(testing::read_text(page));
  if (data.is_null()) return nullptr;
  const std::uint64_t bytes = data["delta"]["upload"]["bytes"];
  EXPECT_TRUE(run.out.ends_with(fmt::format(", {} bytes to upload\n", bytes))) << run.out;
  return data["delta"];
}

// The release before with the first `changed` resources given new bytes, `added` new ones.
Resources changed_release(Resources resources, int changed, int added) {
  auto it = resources.begin();
  for (int i = 0; i < changed; ++i, ++it) it->second.push_back('v');
  for (int i = 0; i < added; ++i) {
    resources[{"eor/portal", static_cast<std::uint32_t>(0x0A000000 + i)}] =
        std::vector<std::uint8_t>(100 + i, static_cast<std::uint8_t>('a' + i));
  }
  return resources;
}

TEST_F(PublishTest, ReportCountsTheUploadsOfADryRunOverTheBaseRelease) {
  const Resources first = make_resources(24, 5);
  const Resources second = changed_release(first, 3, 4);
  struct Case {
    const char* prefix;
    Resources old_resources;
    int old_version;
    Resources new_resources;
  };
  for (const Case& c : {Case{"changes", first, 2, second}, Case{"versions", first, 1, second},
                        Case{"same", second, 2, second}}) {
    const auto old_tree = bake(c.old_resources, c.old_version);
    const auto new_tree = bake(c.new_resources);
    const auto published = publish(old_tree, {}, c.prefix);
    ASSERT_EQ(published.status, 0) << published.err;
    const auto dry = publish(new_tree, {"--dry-run"}, c.prefix);
    ASSERT_EQ(dry.status, 0) << dry.err;
    const DryRun plan = dry_run_totals(dry.out);
    const auto upload =
        upload_in_report(old_tree, new_tree, dir_ / (std::string(c.prefix) + ".html"))["upload"];
    EXPECT_EQ(upload["uploads"], plan.uploads) << c.prefix;
    EXPECT_EQ(upload["bytes"], plan.bytes) << c.prefix;
    EXPECT_EQ(upload["copies"], plan.copies) << c.prefix;
    EXPECT_EQ(upload["writes"], plan.uploads + plan.copies) << c.prefix;
    EXPECT_GT(plan.uploads, 0u) << c.prefix;  // manifest.json at least: the bakes' dates differ
  }
}

// A signed release adds its digest-named copies and its record to what a publish writes: the
// dry run and the report count them, and the publish writes what the dry run said.
TEST_F(PublishTest, ASignedReleaseCostsWhatItsPublishWrites) {
  const auto key = dir_ / "release.key";
  ASSERT_EQ(testing::run_process({testing::packsplit_exe(), "keygen", key.string()}).status, 0);
  const auto signed_bake = [&](const Resources& resources, int release) {
    return bake(resources, 2,
                {"--sign-key", key.string(), "--release-version", std::to_string(release)});
  };
  const Resources first = make_resources(24, 5);
  const auto old_tree = signed_bake(first, 1);
  const auto new_tree = signed_bake(changed_release(first, 3, 4), 2);
  ASSERT_EQ(publish(old_tree, {}, "signed").status, 0);
  const auto dry = publish(new_tree, {"--dry-run"}, "signed");
  ASSERT_EQ(dry.status, 0) << dry.err;
  const DryRun plan = dry_run_totals(dry.out);
  const auto upload = upload_in_report(old_tree, new_tree, dir_ / "signed.html")["upload"];
  EXPECT_EQ(upload["uploads"], plan.uploads);
  EXPECT_EQ(upload["bytes"], plan.bytes);
  EXPECT_EQ(upload["copies"], plan.copies);

  const auto published = publish(new_tree, {}, "signed");
  ASSERT_EQ(published.status, 0) << published.err;
  EXPECT_NE(published.out.find(fmt::format("publish: {} uploaded ({} bytes), {} copied, ",
                                           plan.uploads, plan.bytes, plan.copies)),
            std::string::npos)
      << dry.out << published.out;
}

// Two packed, signed releases, the second baked over the first as a live directory is re-baked,
// so that it keeps the first one's pack and packs only what it lacks: the report counts the new
// pack and the index in the upload as the dry run does, and says which packs the store holds.
TEST_F(PublishTest, ReportCountsThePacksOfAPackedRelease) {
  const auto key = dir_ / "release.key";
  ASSERT_EQ(testing::run_process({testing::packsplit_exe(), "keygen", key.string()}).status, 0);
  const auto options = [&](int release) {
    return std::vector<std::string>{"--packs", "--sign-key", key.string(), "--release-version",
                                    std::to_string(release)};
  };
  const Resources first = make_resources(24, 5);
  const auto old_tree = bake(first, 2, options(1));
  const auto new_tree = dir_ / "packed-again";
  std::filesystem::copy(
      old_tree, new_tree,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  rebake(changed_release(first, 3, 4), new_tree, options(2));
  ASSERT_EQ(publish(old_tree, {}, "packed").status, 0);
  const auto dry = publish(new_tree, {"--dry-run"}, "packed");
  ASSERT_EQ(dry.status, 0) << dry.err;
  const DryRun plan = dry_run_totals(dry.out);
  const auto delta = upload_in_report(old_tree, new_tree, dir_ / "packed.html");
  EXPECT_EQ(delta["upload"]["uploads"], plan.uploads);
  EXPECT_EQ(delta["upload"]["bytes"], plan.bytes);
  EXPECT_EQ(delta["upload"]["copies"], plan.copies);

  // The packs the dry run uploads, and those of the new index it does not.
  auto source = manifest::open_directory_source(new_tree.string());
  const manifest::BakedTree tree = manifest::load_tree(*source);
  ASSERT_TRUE(tree.packs);
  const auto index = manifest::load_pack_index(*source, *tree.packs);
  ASSERT_TRUE(index) << index.error();
  std::uint64_t uploaded = 0, uploaded_bytes = 0, kept = 0, kept_bytes = 0;
  for (const manifest::PackRecord& pack : index->packs) {
    const std::string line =
        fmt::format("upload packed/{} ({} bytes)\n", manifest::pack_path(pack.sha256), pack.size);
    const bool up = dry.out.find(line) != std::string::npos;
    (up ? uploaded : kept) += 1;
    (up ? uploaded_bytes : kept_bytes) += pack.size;
  }
  EXPECT_GE(uploaded, 1u);
  EXPECT_GE(kept, 1u);
  const bool index_uploaded =
      dry.out.find(fmt::format("upload packed/{} ({} bytes)\n", tree.packs->url,
                               tree.packs->size)) != std::string::npos;
  EXPECT_TRUE(index_uploaded) << dry.out;
  EXPECT_EQ(delta["packs"],
            nlohmann::json({{"index_read", true},
                            {"uploaded", tally(uploaded, uploaded_bytes)},
                            {"kept", tally(kept, kept_bytes)},
                            {"index", {{"size", tree.packs->size}, {"uploaded", true}}}}));
}

// Two releases with packs and a directory, the second re-baked over the first with one resource
// changed (its pack kept, its pages of eor/portal unchanged): the report counts
// the directory files in the upload as the dry run does, says which pages the store holds, and
// measures the directory against the catalogs and the pack index.
TEST_F(PublishTest, ReportCountsTheDirectoryOfARelease) {
  const std::vector<std::string> options = {"--packs", "--directory"};
  const Resources first = make_resources(30, 6);
  const auto old_tree = bake(first, 2, options);
  const auto new_tree = dir_ / "directory-again";
  std::filesystem::copy(
      old_tree, new_tree,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  rebake(changed_release(first, 1, 0), new_tree, options);  // one resource of eor/cell
  ASSERT_EQ(publish(old_tree, {}, "listed").status, 0);
  const auto dry = publish(new_tree, {"--dry-run"}, "listed");
  ASSERT_EQ(dry.status, 0) << dry.err;
  const DryRun plan = dry_run_totals(dry.out);
  const auto page = dir_ / "directory.html";
  const auto delta = upload_in_report(old_tree, new_tree, page);
  EXPECT_EQ(delta["upload"]["uploads"], plan.uploads);
  EXPECT_EQ(delta["upload"]["bytes"], plan.bytes);
  EXPECT_EQ(delta["upload"]["copies"], plan.copies);

  auto source = manifest::open_directory_source(new_tree.string());
  const manifest::BakedTree tree = manifest::load_tree(*source);
  const auto paths = manifest::directory_file_paths(*source, tree.directory.value());
  ASSERT_TRUE(paths) << paths.error();
  std::uint64_t added = 0, added_bytes = 0, kept = 0, kept_bytes = 0;
  for (const std::string& path : *paths) {
    const std::uint64_t size = std::filesystem::file_size(new_tree / path);
    const bool up =
        dry.out.find(fmt::format("upload listed/{} ({} bytes)\n", path, size)) != std::string::npos;
    if (path == tree.directory->url) {
      EXPECT_TRUE(up) << "a release that changes resources changes the root";
      continue;
    }
    (up ? added : kept) += 1;
    (up ? added_bytes : kept_bytes) += size;
  }
  EXPECT_GE(added, 1u);
  EXPECT_GE(kept, 1u);
  EXPECT_EQ(delta["directory"],
            nlohmann::json({{"read", true},
                            {"uploaded", tally(added, added_bytes)},
                            {"kept", tally(kept, kept_bytes)},
                            {"root", {{"size", tree.directory->size}, {"uploaded", true}}}}));
  std::uint64_t whole_world = tree.packs.value().size;
  for (const std::string& catalog : tree.catalogs) {
    whole_world += std::filesystem::file_size(new_tree / catalog);
  }
  EXPECT_EQ(page_data(testing::read_text(page))["tree"]["directory"]["catalogs_and_index"],
            whole_world);
}

}  // namespace
}  // namespace wendlecrow::tools::test
