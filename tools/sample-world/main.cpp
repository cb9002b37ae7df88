// sample-world: writes a deterministic game world in the client's DAT container format.
//
//   sample-world --output DIR [--seed N] [--resources N] [--bytes SIZE]
//
// SIZE takes an optional K, M or G suffix (powers of 1024).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "world.hpp"

namespace {

// stoull stops at the first character that is not a digit and reports how many it used: "16M"
// gives 16 and suffix "M", so 16 << 20 = 16777216. Text without a leading number makes it throw,
// which main reports.
std::uint64_t parse_size(const std::string& text) {
  std::size_t used = 0;
  const std::uint64_t value = std::stoull(text, &used);
  const std::string suffix = text.substr(used);
  if (suffix.empty()) return value;
  if (suffix == "K" || suffix == "k") return value << 10;
  if (suffix == "M" || suffix == "m") return value << 20;
  if (suffix == "G" || suffix == "g") return value << 30;
  throw CLI::ValidationError("--bytes", "unknown size suffix " + suffix);
}

}  // namespace

int main(int argc, char** argv) {
  using wendlecrow::sample_world::WorldOptions;
  CLI::App app("Write a deterministic sample world as client DAT containers", "sample-world");
  WorldOptions options;
  std::string bytes = "16M";
  app.add_option("--output", options.output, "Directory for the three .dat files")->required();
  app.add_option("--seed", options.seed, "Seed of the generator")->capture_default_str();
  app.add_option("--resources", options.resources, "About how many resources")
      ->capture_default_str();
  app.add_option("--bytes", bytes, "About how many resource bytes (K, M, G suffixes)")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
    // The size is parsed inside the try so that a bad suffix, thrown as a CLI error, is printed by
    // app.exit like other usage errors. That handler must come first, since CLI::ParseError is
    // also a std::exception. A request for help arrives there too.
    options.bytes = parse_size(bytes);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    std::cerr << "sample-world: bad --bytes: " << e.what() << "\n";
    return 2;
  }
  std::error_code ignored;
  // A failure here is ignored, because generate_world returns an error when it cannot create its
  // files.
  std::filesystem::create_directories(options.output, ignored);
  auto world = wendlecrow::sample_world::generate_world(options);
  if (!world) {
    std::cerr << "sample-world: " << world.error() << "\n";
    return 1;
  }
  for (const auto* c : {&world->portal, &world->cell, &world->local}) {
    std::cout << fmt::format("sample-world: {} {} files, {} bytes\n",
                             (options.output / c->file_name).string(), c->files, c->bytes);
  }
  return 0;
}
