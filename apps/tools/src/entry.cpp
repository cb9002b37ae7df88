/*
 * Takes one invocation from its arguments to an exit status, either by handing it to a subcommand
 * or by running a bake. A bake passes a check of its options first, then the pipeline, and the
 * pipeline's result feeds the lines printed at the end. Signing changes both ends of that path:
 * another check before the bake and a release line after it.
 */
#include "wendlecrow/tools/entry.hpp"

#include <fmt/format.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/tools/args.hpp"
#include "wendlecrow/tools/key_files.hpp"
#include "wendlecrow/tools/packsplit/pipeline.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"
#include "wendlecrow/tools/packsplit/prune.hpp"
#include "wendlecrow/tools/packsplit/release.hpp"
#include "wendlecrow/tools/subcommands.hpp"

namespace wendlecrow::tools {
namespace {

// Only error records unless PACKSPLIT_LOG says otherwise (spdlog level syntax, e.g. "warn" or
// "wendlecrow_dat::archive=warn"). Records go to standard error.
void init_logging() {
  // Set first because the filter is applied on top of it; with the variable unset, this level
  // stands.
  spdlog::set_level(spdlog::level::err);
  if (const char* filter = std::getenv("PACKSPLIT_LOG"); filter != nullptr) {
    spdlog::cfg::helpers::load_levels(filter);
  }
}

}  // namespace

std::string summary_line(const BakeOutput& output, const PacksplitOptions& options) {
  return fmt::format(
      "packsplit: done — manifest v{}, {} unique shards, {} boot covers, "
      "manifest.json at {}",
      output.manifest_version, output.unique_shards, output.boot_covers,
      common::quoted_debug(options.output / manifest::MANIFEST_PATH));
}

int run(int argc, const char* const* argv) {
  init_logging();
  // Dropping one argument makes the subcommand's own name its argv[0]: for `diff A B`, argc goes
  // from 4 to 3. Only the first argument is looked at, so a subcommand name further along is left
  // to parse_args.
  if (argc > 1 && is_subcommand(argv[1])) return run_subcommand(argc - 1, argv + 1);
  auto parsed = parse_args(argc, argv);
  if (const auto* exit_now = std::get_if<ExitNow>(&parsed)) return exit_now->status;
  const auto& options = std::get<PacksplitOptions>(parsed);
  // Comes before the signing check and the bake, so the limit is already in place when either of
  // them handles the key.
  if (options.sign_key) forbid_core_dumps();
  if (auto ready = options.sign_key ? check_release_signing(options) : check_unsigned_bake(options);
      !ready) {
    std::cerr << "Error: " << ready.error().debug() << std::endl;
    return 1;
  }

  std::cout << fmt::format("packsplit: starting (manifest v{})...", options.manifest_version)
            << std::endl;
  progress::enable_if_terminal();
  auto baked = shard_bundle_dispatch(options);
  // Cleared before the result is looked at, so that the error and the summary alike are printed
  // after the progress display is gone.
  progress::clear();
  if (!baked) {
    std::cerr << "Error: " << baked.error().debug() << std::endl;
    return 1;
  }
  std::cout << summary_line(*baked, options) << std::endl;
  // Built from the output directory, so it has to follow the bake. A failure here still gives
  // status 1, although the summary has been printed by then.
  if (options.sign_key) {
    auto line = release_line(options.output);
    if (!line) {
      std::cerr << "Error: " << line.error().debug() << std::endl;
      return 1;
    }
    std::cout << *line << std::endl;
  }
  if (baked->pruned) std::cout << prune_line(*baked->pruned) << std::endl;
  return 0;
}

}  // namespace wendlecrow::tools
