// The input bundle read on several threads is the bundle the sequential read gives, and a
// failure is the one the sequential read meets first.
#include "wendlecrow/tools/packsplit/input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle_fixture.hpp"
#include "wendlecrow/testing/asset_like.hpp"
#include "wendlecrow/testing/dat_writer.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace wendlecrow::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t JOB_COUNTS[] = {1, 2, 4};

Bytes resource(std::uint32_t id) { return testing::random_bytes(50 + (id * 37) % 3000, id); }

// Reads the bundle with each job count; every read must give the same bundle or the same error.
expected<ResourceBundle, ToolError> read_with_every_job_count(PacksplitOptions options) {
  options.jobs = 1;
  auto sequential = read_input_bundle(options);
  for (const std::size_t jobs : JOB_COUNTS) {
    SCOPED_TRACE(jobs);
    options.jobs = jobs;
    auto parallel = read_input_bundle(options);
    EXPECT_EQ(parallel.has_value(), sequential.has_value());
    if (!parallel || !sequential) {
      if (parallel || sequential) continue;  // already reported
      EXPECT_EQ(parallel.error().debug(), sequential.error().debug());
      continue;
    }
    EXPECT_EQ(test::contents_of(parallel->files), test::contents_of(sequential->files));
    EXPECT_EQ(parallel->portal_iteration, sequential->portal_iteration);
    EXPECT_EQ(parallel->cell_iteration, sequential->cell_iteration);
  }
  return sequential;
}

class ReadInputBundle : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(ReadInputBundle, ArchiveIsReadAlikeByEveryJobCount) {
  testing::WcaBuilder builder;
  test::BundleContents expected;
  for (std::uint32_t id = 1; id <= 60; ++id) {
    const std::string label = id % 3 == 0 ? "eor/cell" : "eor/portal";
    const bool excluded = id == 17;
    builder.add(label, id, resource(id), id % 2 == 0, excluded);
    if (!excluded) expected[BundleKey{label, id}] = resource(id);
  }
  builder.write(dir_ / "in.wca");
  PacksplitOptions options;
  options.input = dir_ / "in.wca";
  const auto bundle = read_with_every_job_count(options);
  ASSERT_TRUE(bundle) << bundle.error().debug();
  EXPECT_EQ(test::contents_of(bundle->files), expected);
}

TEST_F(ReadInputBundle, ContainersAreReadAlikeByEveryJobCount) {
  test::BundleContents expected;
  const auto write = [&](const char* name, std::string_view label, std::uint32_t first,
                         std::uint32_t count) {
    auto w = testing::DatWriter::create(dir_ / name, 256);
    ASSERT_TRUE(w);
    w->header().master_map_id = first;
    for (std::uint32_t id = first; id < first + count; ++id) {
      w->add_file(id, resource(id), {.compress = id % 5 == 0});
      expected[BundleKey{std::string(label), id}] = resource(id);
    }
    ASSERT_TRUE(w->finish());
  };
  write("portal.dat", PORTAL_NAMESPACE, 0x06000001, 200);
  write("cell.dat", CELL_NAMESPACE, 0x00010001, 70);
  PacksplitOptions options;
  options.eor_portal = dir_ / "portal.dat";
  options.eor_cell = dir_ / "cell.dat";
  const auto bundle = read_with_every_job_count(options);
  ASSERT_TRUE(bundle) << bundle.error().debug();
  EXPECT_EQ(test::contents_of(bundle->files), expected);
  EXPECT_EQ(bundle->cell_iteration, 0x00010001u);
}

// Two broken entries: every job count reports the first one in index order.
TEST_F(ReadInputBundle, ArchiveFailureIsTheFirstInIndexOrder) {
  testing::WcaBuilder builder;
  for (std::uint32_t id = 1; id <= 40; ++id) builder.add("eor/portal", id, resource(id));
  testing::WcaImage image = builder.image();
  for (const std::uint32_t broken : {7u, 30u}) {
    image.index[broken - 1].flags |= dat::WCA_FLAG_COMPRESSED;  // its bytes are no zstd frame
  }
  image.write(dir_ / "in.wca");
  PacksplitOptions options;
  options.input = dir_ / "in.wca";
  const auto bundle = read_with_every_job_count(options);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().debug(),
            "Validation(\"read eor/portal/0x7: Failed to recover compressed file 00000007\")");
}

// Two files whose size reaches past the end of the container: every job count reports the one
// the sequential read meets first, in the directory's order.
TEST_F(ReadInputBundle, ContainerFailureIsTheFirstTheSequentialReadMeets) {
  auto w = testing::DatWriter::create(dir_ / "portal.dat", 256);
  ASSERT_TRUE(w);
  for (std::uint32_t id = 1; id <= 100; ++id) {
    const dat::DatFileEntry stored = w->add_file(id, resource(id));
    if (id == 20 || id == 70) w->add_entry({.id = id, .offset = stored.offset, .size = 1u << 30});
  }
  ASSERT_TRUE(w->finish());
  PacksplitOptions options;
  options.eor_portal = dir_ / "portal.dat";
  const auto bundle = read_with_every_job_count(options);
  ASSERT_FALSE(bundle);
  const std::string error = bundle.error().debug();
  EXPECT_TRUE(error.find("read eor/portal/0x14: IO error: failed to fill whole buffer") !=
                  std::string::npos ||
              error.find("read eor/portal/0x46: IO error: failed to fill whole buffer") !=
                  std::string::npos)
      << error;
}

}  // namespace
}  // namespace wendlecrow::tools
