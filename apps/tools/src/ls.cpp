// `packsplit ls SOURCE [NAMESPACE]`: one tab-separated line per resource in bundle order:
// namespace, file id, size, digest as the catalog or the manifest holds it.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/tools/subcommands.hpp"

namespace wendlecrow::tools {
namespace {

constexpr const char* kUsage = "Usage: wendlecrow-tools ls [OPTIONS] SOURCE [NAMESPACE]";
constexpr const char* kAbout =
    "List the resources of a baked tree in bundle order, one line each: namespace, id (0x%08X), "
    "size, digest (as the catalog or the manifest holds it), separated by tabs";

}  // namespace

int run_ls(int argc, const char* const* argv) {
  CLI::App app(kAbout, "wendlecrow-tools ls");
  std::string source_text, namespace_word;
  app.add_option("SOURCE", source_text, SOURCE_HELP)->type_name("")->required();
  app.add_option("NAMESPACE", namespace_word,
                 "Only the resources of this namespace, named by its label (eor/portal) or its "
                 "slug (eor-portal)")
      ->type_name("");
  if (auto status = parse_command_line(app, kUsage, argc, argv)) return *status;

  // Each failure up to the loop returns 1 before anything goes to standard output, so a script
  // reading the list never gets a partial one from a tree that failed to load.
  auto source = open_source(source_text, DEFAULT_HTTP_JOBS);
  if (!source) return 1;
  const auto tree = load_whole_tree(*source);
  if (!tree) return 1;
  // The parser is asked whether NAMESPACE was given, rather than testing the word for emptiness,
  // so an empty argument still counts as a filter.
  const bool filtered = app.count("NAMESPACE") > 0;
  std::string namespace_label;
  if (filtered) {
    // Resources carry labels, so a slug such as eor-portal has to become eor/portal before the
    // comparison in the loop.
    auto named = namespace_label_of(*tree, namespace_word, source->location());
    if (!named) return 1;
    namespace_label = std::move(*named);
  }
  bool any = false;
  for (const auto& resource : tree->resources) {
    if (filtered && resource.namespace_ != namespace_label) continue;
    any = true;
    fmt::print("{}\t0x{:08X}\t{}\t{}\n", resource.namespace_, resource.file_id, resource.size,
               resource.digest);
  }
  // Without a filter an empty tree is a success that prints nothing; only a filter that matches no
  // resource is an error.
  if (filtered && !any) {
    fmt::print(stderr, "Error: no namespace {} in {}\n", common::quoted_debug(namespace_word),
               source->location());
    return 1;
  }
  // Output is buffered, so a full disk or closed pipe may show only at this flush.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace wendlecrow::tools
