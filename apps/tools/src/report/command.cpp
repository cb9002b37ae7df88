// `packsplit report [--base OLD] [--output FILE] SOURCE`: one self-contained HTML page of what a
// bake holds and, with --base, what it changes against an earlier bake. The trees are read with
// the reader every reading command uses; the page is written under a temporary name beside FILE
// and renamed over it, so FILE is the old page or the whole new one.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/io_error.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"
#include "wendlecrow/tools/report/page.hpp"
#include "wendlecrow/tools/report/reading.hpp"
#include "wendlecrow/tools/subcommands.hpp"

namespace wendlecrow::tools {
namespace {

using report::RecordingSource;

constexpr const char* kUsage = "Usage: wendlecrow-tools report [OPTIONS] SOURCE";
constexpr const char* kAbout =
    "Write one self-contained HTML page of a baked tree: what takes the bytes (a treemap by "
    "namespace and kind, sizes, the largest resources), the boot pack and, with --base, what the "
    "release changes (resources, bytes a returning player downloads, bytes to upload). Exit 0 "
    "when the page was written, 1 when a tree cannot be read or the page cannot be written";
constexpr const char* kBaseHelp =
    "The release this one replaces (output directory or base URL): adds what changed, and what a "
    "publish over a store holding it would upload";
constexpr const char* kOutputHelp = "The page to write (replaced whole, never left half written)";
constexpr const char* kLandblockHelp =
    "Landblock of the area whose needs the boot pack is measured against, hexadecimal, as the "
    "bake's --boot-landblock";

struct LoadedTree {
  manifest::BakedTree tree;
  report::TreeSummary summary;
  report::FileDigests files;
  std::optional<manifest::PackIndex> packs;  // when the manifest names one that can be read
  // The directory's files, when the manifest names a directory that can be read.
  std::optional<std::vector<PlannedUpload>> directory;
  std::optional<report::PreparedBase> prepared;  // of the base tree; refers into `tree`
};

// Which tree a load reads: SOURCE, shown on the progress line (only one thread may show it), or
// OLD, whose failure to open says it is the base.
enum class Role { Source, Base };

// Reads a tree (manifest, catalogs, pack index, directory, boot pack); problems go to `errors`.
std::optional<LoadedTree> load(const std::string& text, std::uint32_t area, std::ostream& errors,
                               Role role) {
  const auto step = [&](const std::string& name) {
    if (role == Role::Source) progress::step(name);
  };
  auto opened = open_source(text, DEFAULT_HTTP_JOBS, errors, role == Role::Base ? "base " : "");
  if (!opened) return std::nullopt;
  RecordingSource source(std::move(opened));
  step("report: read " + text);
  auto tree = load_whole_tree(source, errors);
  if (!tree) return std::nullopt;
  report::TreeSummary summary = report::summarize(*tree, text);
  summary.generated_at = report::generated_at(source.manifest_bytes());
  std::optional<manifest::PackIndex> packs;
  if (auto read = report::read_packs(source, *tree)) {
    summary.packs = std::move(read->stats);
    packs = std::move(read->index);
  }
  std::optional<std::vector<PlannedUpload>> directory;
  if (auto read = report::read_directory(source, *tree)) {
    summary.directory = std::move(read->stats);
    directory = std::move(read->files);
  }
  step("report: boot pack of " + text);
  summary.boot = report::read_boot(source, *tree, area);
  summary.record = report::read_record(source);
  return LoadedTree{std::move(*tree), std::move(summary),   source.files(),
                    std::move(packs), std::move(directory), std::nullopt};
}

const manifest::PackIndex* index_of(const LoadedTree& loaded) {
  return loaded.packs ? &*loaded.packs : nullptr;
}

struct LoadedTrees {
  std::optional<LoadedTree> tree;
  std::optional<LoadedTree> base;
};

// Reads SOURCE and, when given, OLD. The two are independent and reading them is most of the
// command's time, so OLD is read (and prepared for the comparison) on a second thread; its
// problems are held back and printed after SOURCE's, and only when SOURCE could be read, as
// reading them one after the other does.
LoadedTrees load_both(const std::string& source_text, const std::string* base_text,
                      std::uint32_t area) {
  if (base_text == nullptr) {
    return {load(source_text, area, std::cerr, Role::Source), std::nullopt};
  }
  std::ostringstream base_errors;
  auto base = std::async(std::launch::async, [&] {
    auto loaded = load(*base_text, area, base_errors, Role::Base);
    if (loaded) {
      loaded->prepared =
          report::prepare_base(loaded->tree, loaded->files,
                               report::readable_payload(loaded->summary.record), index_of(*loaded));
    }
    return loaded;
  });
  LoadedTrees loaded{load(source_text, area, std::cerr, Role::Source), base.get()};
  if (loaded.tree) std::cerr << base_errors.str();
  return loaded;
}

// Why the page cannot be written at `path` whatever the trees hold, or nullopt: checked before
// anything is read or written. (A directory there would only fail the final rename.)
std::optional<std::string> output_problem(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return fmt::format("--output {} is a directory, not a file", common::quoted_debug(path));
  }
  return std::nullopt;
}

// Writes `text` to a new file beside `path` and renames it over `path`.
expected<void, std::string> write_atomically(const std::string& path, std::string_view text) {
  const std::filesystem::path target(path);
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    return unexpected(fmt::format("create {}: {}", common::quoted_debug(temporary),
                                  common::os_error_text(errno)));
  }
  common::File file(fd);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto fail = [&](std::string_view what, const std::string& message) {
    ::unlink(temporary.c_str());
    return unexpected(fmt::format("{} {}: {}", what, common::quoted_debug(temporary), message));
  };
  if (::fchmod(fd, 0666 & ~mask) != 0) return fail("chmod", common::os_error_text(errno));
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = file.write_all(bytes); !written) {
    return fail("write", written.error().message());
  }
  if (::fsync(fd) != 0) return fail("sync", common::os_error_text(errno));
  file.close();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return unexpected(fmt::format("rename {} to {}: {}", common::quoted_debug(temporary),
                                  common::quoted_debug(path), common::os_error_text(error)));
  }
  return {};
}

std::string summary_line(const report::Report& made, const std::string& output,
                         const std::string& base) {
  std::string line = fmt::format("report: {} written — {} resources, {} bytes", output,
                                 made.tree.resources.count, made.tree.resources.bytes);
  if (made.delta) {
    const report::ReleaseDelta& d = *made.delta;
    line += fmt::format("; vs {}: +{} ~{} -{}, {} bytes to upload", base, d.added.count,
                        d.changed.count, d.removed.count, d.upload.upload_bytes);
  }
  return line;
}

}  // namespace

int run_report(int argc, const char* const* argv) {
  CLI::App app(kAbout, "wendlecrow-tools report");
  std::string source_text, base_text, output = "report.html", landblock = "0xA9B4";
  app.add_option("SOURCE", source_text, SOURCE_HELP)->type_name("")->required();
  app.add_option("--base", base_text, kBaseHelp)->type_name("OLD");
  app.add_option("--output", output, kOutputHelp)->type_name("FILE")->capture_default_str();
  app.add_option("--boot-landblock", landblock, kLandblockHelp)
      ->type_name("HEX")
      ->capture_default_str()
      ->check(hex_u32_validator());
  if (auto status = parse_command_line(app, kUsage, argc, argv)) return *status;
  const auto epoch = source_date_epoch();
  if (!epoch) return report_usage_error(kUsage, epoch.error());

  if (auto problem = output_problem(output)) {
    std::cerr << "Error: " << *problem << std::endl;
    return 1;
  }
  progress::enable_if_terminal();
  const std::uint32_t area = *parse_hex_u32(landblock);
  const bool compared = app.count("--base") > 0;
  auto [tree, base] = load_both(source_text, compared ? &base_text : nullptr, area);
  if (!tree || (compared && !base)) {
    progress::clear();
    return 1;
  }
  progress::step("report: write " + output);
  report::Report made{std::move(tree->summary), std::nullopt, std::nullopt,
                      common::format_iso_8601(epoch->value_or(common::unix_seconds_now()))};
  if (base) {
    made.delta = report::compare_releases(
        {base->tree, tree->tree, base->files, tree->files, base->summary.boot, made.tree.boot,
         report::readable_payload(made.tree.record), index_of(*tree),
         tree->directory ? &*tree->directory : nullptr},
        std::move(*base->prepared));
    made.base = std::move(base->summary);
  }
  auto written = write_atomically(output, report::render_page(made));
  progress::clear();
  if (!written) {
    std::cerr << "Error: " << written.error() << std::endl;
    return 1;
  }
  std::cout << summary_line(made, output, base_text) << std::endl;
  return 0;
}

}  // namespace wendlecrow::tools
