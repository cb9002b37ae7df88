// Test support for the commands that read baked trees: running packsplit, baking small inputs
// once per test suite, copying a baked tree so that a test can damage its own copy.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/testing/wca_builder.hpp"
#include "world.hpp"

namespace wendlecrow::tools::test {

inline testing::ProcessResult packsplit(std::vector<std::string> args) {
  args.insert(args.begin(), testing::packsplit_exe());
  return testing::run_process(args, {{"SOURCE_DATE_EPOCH", "1700000000"}}, 120);
}

// Bakes the generated world in `world_dir` into `out` with the given manifest version, with more
// bake options in `extra`.
inline void bake_world(const std::filesystem::path& world_dir, const std::filesystem::path& out,
                       int version, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {
      "--eor-portal",       (world_dir / "client_portal.dat").string(),
      "--eor-cell",         (world_dir / "client_cell_1.dat").string(),
      "--eor-local",        (world_dir / "client_local_English.dat").string(),
      "--manifest-version", std::to_string(version),
      "--output",           out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto run = packsplit(args);
  ASSERT_EQ(run.status, 0) << run.err;
}

inline void generate_small_world(const std::filesystem::path& dir) {
  auto world = sample_world::generate_world(
      {.output = dir, .seed = 11, .resources = 300, .bytes = 600u << 10});
  ASSERT_TRUE(world) << world.error();
}

// A resource of an archive written by a test.
struct ArchiveResource {
  std::string label;
  std::uint32_t id;
  std::string text;
};

// Writes `resources` as DIR/input.wca and bakes it into DIR/out, with more bake options in
// `extra`.
inline void bake_archive(const std::vector<ArchiveResource>& resources,
                         const std::filesystem::path& dir,
                         const std::vector<std::string>& extra = {}) {
  std::filesystem::create_directories(dir);
  testing::WcaBuilder builder;
  for (const auto& r : resources) {
    builder.add(r.label, r.id, std::vector<std::uint8_t>(r.text.begin(), r.text.end()));
  }
  builder.write(dir / "input.wca");
  std::vector<std::string> args = {"--input", (dir / "input.wca").string(), "--output",
                                   (dir / "out").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto run = packsplit(args);
  ASSERT_EQ(run.status, 0) << run.err;
}

// A copy of a baked tree, links copied as links.
inline void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

// The lines of a command's standard output.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The figures of verify's summary line, the last line of its output.
struct VerifySummary {
  std::uint64_t resources = 0, files = 0, bytes = 0;
};

inline VerifySummary verify_summary(const std::string& out) {
  const auto lines = lines_of(out);
  VerifySummary summary;
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return summary;
  EXPECT_EQ(std::sscanf(lines.back().c_str(), "verify: %lu resources, %lu files, %lu bytes",
                        &summary.resources, &summary.files, &summary.bytes),
            3)
      << out;
  return summary;
}

}  // namespace wendlecrow::tools::test
