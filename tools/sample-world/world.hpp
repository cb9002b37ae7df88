// A deterministic small game world in the client's DAT container format, for `make run`, the
// end-to-end tests and the benchmarks: landblocks around 0xA9B4 with their records, models placed
// on them, the surfaces and textures those are drawn with, and bulk resources up to a requested
// count and size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "wendlecrow/common/expected.hpp"

namespace wendlecrow::sample_world {

struct WorldOptions {
  std::filesystem::path output;
  std::uint64_t seed = 1;
  std::uint64_t resources = 4000;     // total resources over the three containers (about)
  std::uint64_t bytes = 16ull << 20;  // total resource bytes (about)
};

struct ContainerSummary {
  std::string file_name;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct WorldSummary {
  ContainerSummary portal, cell, local;
};

// Writes client_portal.dat, client_cell_1.dat and client_local_English.dat into options.output.
expected<WorldSummary, std::string> generate_world(const WorldOptions& options);

}  // namespace wendlecrow::sample_world
