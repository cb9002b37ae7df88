// The commands that read baked trees (verify, ls, cat, diff, publish, report) and keygen, each
// with its own command line, and what they share: parsing in the bake's style, opening a SOURCE,
// printing failures.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/tools/args.hpp"  // parse_command_line

namespace wendlecrow::tools {

// Transfers at once over HTTP when the command line does not say.
inline constexpr unsigned DEFAULT_HTTP_JOBS = 8;

// The help text of a SOURCE argument.
inline constexpr const char* SOURCE_HELP = "Output directory, or the base URL where one is served";

// Whether `word` (the first argument) names one of the commands.
bool is_subcommand(std::string_view word);
// Runs the command argv[0] with its arguments; returns the exit status.
int run_subcommand(int argc, const char* const* argv);

int run_verify(int argc, const char* const* argv);
int run_ls(int argc, const char* const* argv);
int run_cat(int argc, const char* const* argv);
int run_diff(int argc, const char* const* argv);
int run_publish(int argc, const char* const* argv);
int run_report(int argc, const char* const* argv);
int run_keygen(int argc, const char* const* argv);

// Opens SOURCE; a directory that cannot be read is reported on `errors` (standard error unless
// given) and gives nullptr: "Error: source "DIR": <the system's text>", or "Error: source "DIR" is
// neither a directory nor an http:// or https:// URL", with `context` (such as "base ") after
// "Error: " when given.
std::unique_ptr<manifest::TreeSource> open_source(const std::string& source, unsigned jobs,
                                                  std::ostream& errors = std::cerr,
                                                  std::string_view context = "");

// Loads a tree for a command that needs all of it: every problem goes to `errors` (standard
// error unless given) and gives nullopt.
std::optional<manifest::BakedTree> load_whole_tree(manifest::TreeSource& source,
                                                   std::ostream& errors = std::cerr);

// The namespace label a NAMESPACE operand names in `tree`: the word itself when it is a label
// (or names no namespace, which the caller reports), otherwise the one label whose slug it is
// ("eor-cell" for "eor/cell"). A slug of several labels is reported on standard error, naming
// the tree's `location`, and gives nullopt.
std::optional<std::string> namespace_label_of(const manifest::BakedTree& tree,
                                              const std::string& word, std::string_view location);

// The resource (namespace, file id) of a tree, or nullptr.
const manifest::TreeResource* find_resource(const manifest::BakedTree& tree,
                                            std::string_view namespace_label,
                                            std::uint32_t file_id);

// How fetched bytes compare with the content a tree lists for a resource: the size first, the
// digest only when the size matches.
struct ContentCheck {
  bool size_matches = false;
  bool digest_matches = false;
  std::string sha256;  // the bytes' SHA-256 text, when the size matches

  bool matches() const { return size_matches && digest_matches; }
};
ContentCheck check_content(const manifest::TreeResource& resource,
                           std::span<const std::uint8_t> bytes);

// An anonymous in-memory file holding `bytes` (the archive reader reads from a file; a fetched
// boot pack becomes one), or what failed.
expected<common::File, std::string> memory_file(std::span<const std::uint8_t> bytes);

}  // namespace wendlecrow::tools
