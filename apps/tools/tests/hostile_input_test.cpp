// Damaged and crafted inputs through the whole tool: each ends with its error or a silent skip,
// promptly and in little memory, and nothing is written outside the output directory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "wendlecrow/dat/landblock.hpp"
#include "wendlecrow/testing/dat_writer.hpp"
#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/resource_builders.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace wendlecrow::tools {
namespace {

using testing::Bytes;

// Peak resident memory allowed to the child process, 262144 KiB or 256 MiB. Two cases claim sizes
// near 4 GiB, so a run that filled memory on the strength of such a claim would go over it.
constexpr long kMemoryCeilingKib = 256 * 1024;

struct HostileInput {
  // Called again for each job count with a new directory, so it must build its input from nothing
  // every time.
  std::string name;
  // Writes the input into the directory and returns the input options of the command line.
  std::function<std::vector<std::string>(const std::filesystem::path&)> make_input;
  // Expected exit status. With 0 the error text is not compared at all.
  int status;
  std::string stderr_part;  // a piece of the error line (or "" for a successful bake)
};

// `build` runs before `finish`, so nodes, chains, patches and the root must all be set inside it.
// The looping chain case adds the same 1024 to a chain's start, so change the two together.
std::vector<std::string> dat_with(const std::filesystem::path& dir,
                                  const std::function<void(testing::DatWriter&)>& build) {
  auto writer = testing::DatWriter::create(dir / "client_portal.dat", 1024);
  EXPECT_TRUE(writer);
  build(*writer);
  EXPECT_TRUE(writer->finish());
  return {"--eor-portal", (dir / "client_portal.dat").string()};
}

// `change` edits the finished image just before it is written, which lets the header or index
// contradict the stored bytes. Cases whose damage is already in the builder's entries pass an
// empty `change`.
std::vector<std::string> archive_with(const std::filesystem::path& dir,
                                      const std::function<void(testing::WcaImage&)>& change,
                                      const testing::WcaBuilder& builder) {
  testing::WcaImage image = builder.image();
  change(image);
  image.write(dir / "input.wca");
  return {"--input", (dir / "input.wca").string()};
}

dat::DatDirectoryNode node_with(std::vector<dat::DatFileEntry> entries, std::uint32_t branch0 = 0) {
  dat::DatDirectoryNode node;
  node.branches[0] = branch0;
  // Taken before the move below, which would leave `entries` without a dependable size.
  node.entry_count = static_cast<std::uint32_t>(entries.size());
  node.entries = std::move(entries);
  return node;
}

Bytes landblock_claiming_objects(std::uint32_t count) {
  dat::LandblockInfo info;
  info.id = 0xA9B4FFFE;
  info.objects.push_back(dat::Stab{.id = 0x02000001});
  Bytes bytes = testing::landblock_info_bytes(info);
  // The bytes hold one object, and only the 32-bit count at byte 8 is overwritten, so a count of
  // 0xFFFFFFFF promises far more objects than follow.
  testing::patch_le<std::uint32_t>(bytes, 8, count);
  return bytes;
}

TEST(HostileInput, EndsWithAnErrorOrASkipInBoundedTimeAndMemory) {
  const HostileInput cases[] = {
      {"directory that loops back to itself",
       [](const std::filesystem::path& dir) {
         return dat_with(dir, [](testing::DatWriter& w) {
           // Reserving first gives the node's offset before its contents exist, so branch 0 can
           // point back at the node itself.
           const std::uint32_t root = w.reserve_node();
           w.write_node_at(root, node_with({}, root));
           w.set_root(root);
         });
       },
       1, "is reached twice"},
      {"block chain that loops",
       [](const std::filesystem::path& dir) {
         return dat_with(dir, [](testing::DatWriter& w) {
           const std::uint32_t chain = w.write_chain(Bytes(3000, 7));
           // The 3000 bytes need more than two blocks of 1024, so a reader must follow the second
           // block's link. Pointing that link at `chain` sends it back to the first block before
           // the data is complete.
           w.write_u32_at(chain + 1024, chain);
           w.set_root(w.write_node(node_with({{.id = 0x06000001, .offset = chain, .size = 3000}})));
         });
       },
       1, "read eor/portal/0x6000001: Corruption detected: block chain at offset"},
      {"file size claiming 4 GiB",
       [](const std::filesystem::path& dir) {
         return dat_with(dir, [](testing::DatWriter& w) {
           // Only 100 bytes are stored for an entry that claims 4294967295, so the read runs out
           // of file.
           const std::uint32_t chain = w.write_chain(Bytes(100, 7));
           w.set_root(
               w.write_node(node_with({{.id = 0x06000002, .offset = chain, .size = 0xFFFFFFFF}})));
         });
       },
       1, "read eor/portal/0x6000002: IO error: failed to fill whole buffer"},
      {"archive index claiming 71582788 entries",
       [](const std::filesystem::path& dir) {
         return archive_with(
             dir, [](testing::WcaImage& image) { image.header.entry_count = 71582788; },
             testing::WcaBuilder().add("eor/portal", 1, Bytes(10, 1)));
       },
       1, "WCA index extends beyond file size"},
      {"archive entry claiming 4 GiB",
       [](const std::filesystem::path& dir) {
         return archive_with(
             dir, [](testing::WcaImage& image) { image.index[0].size = 0xFFFFFFFF; },
             testing::WcaBuilder().add("eor/portal", 0x0E000002, Bytes(64, 'a'), true));
       },
       1, "read eor/portal/0xe000002: Corruption detected: Decompressed size mismatch"},
      {"archive namespace \"..\"",
       [](const std::filesystem::path& dir) {
         // The valid second entry does not rescue the bake. The expected text is a raw string, so
         // its backslashes must appear in the error line as well.
         return archive_with(
             dir, [](testing::WcaImage&) {},
             testing::WcaBuilder().add("..", 1, Bytes(4, 'x')).add("eor/portal", 2, Bytes(3, 'y')));
       },
       1, R"(namespace \"..\" cannot be published)"},
      {"landblock info claiming 0xFFFFFFFF objects",
       [](const std::filesystem::path& dir) {
         // The false count sits inside a well-formed archive entry, so the bake still succeeds.
         return archive_with(
             dir, [](testing::WcaImage&) {},
             testing::WcaBuilder().add("eor/cell", 0xA9B4FFFE,
                                       landblock_claiming_objects(0xFFFFFFFF)));
       },
       0, ""},
  };
  // Each case sequentially and with more workers than there are processors.
  for (const auto& c : cases) {
    // The table has one expectation per case, so both job counts must end with the same status and
    // error text.
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(c.name + ", --jobs " + jobs);
      testing::TempDir dir;
      std::vector<std::string> args = c.make_input(dir.path());
      args.insert(args.begin(), testing::packsplit_exe());
      args.insert(args.end(), {"--output", (dir / "out").string(), "--jobs", jobs});
      // A run still going after 60 seconds is killed and reports status 137, which matches neither
      // 0 nor 1, so a hang fails the case.
      const auto run = testing::run_process(args, {}, 60);
      EXPECT_EQ(run.status, c.status) << run.err;
      if (c.status != 0) {
        EXPECT_NE(run.err.find(c.stderr_part), std::string::npos) << run.err;
      }
      EXPECT_LT(run.max_rss_kib, kMemoryCeilingKib);
      // Nothing lands beside the output directory (a ".." namespace would put links there).
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().extension() == ".bin", false) << entry.path();
      }
      // This iterator throws if the directory is missing, so `out` must exist even after a failed
      // bake. A link such as `shards/../0x00000001.bin` would resolve to a name directly in here.
      for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) {
        EXPECT_NE(entry.path().filename().string().substr(0, 2), "0x") << entry.path();
      }
      // The time is only printed; the 60 second limit is the sole check on it.
      std::cout << fmt::format("[ hostile ] {} (--jobs {}): status {}, {:.2f} s, peak {} KiB\n",
                               c.name, jobs, run.status, run.seconds, run.max_rss_kib);
    }
  }
}

}  // namespace
}  // namespace wendlecrow::tools
