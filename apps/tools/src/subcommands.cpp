/*
 * Finds the function behind a subcommand word in one table and runs it. The rest are helpers for
 * such commands: they open a source, load a tree, resolve a namespace, find a resource, compare
 * bytes with the catalog and put bytes in a memory file. Most failures become a readable message
 * plus an empty result, so a caller only has to test the result and stop. The lookups by namespace
 * rely on tree.resources being ordered by namespace label, then file id.
 */
#include "wendlecrow/tools/subcommands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/io_error.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/net/http_source.hpp"
#include "wendlecrow/tools/args.hpp"

namespace wendlecrow::tools {
namespace {

struct Command {
  std::string_view name;
  int (*run)(int, const char* const*);
};

// Both functions below scan this table, so a command added here is recognised and runnable at
// once.
constexpr Command kCommands[] = {
    {"verify", run_verify},   {"ls", run_ls},         {"cat", run_cat},      {"diff", run_diff},
    {"publish", run_publish}, {"report", run_report}, {"keygen", run_keygen}};

}  // namespace

bool is_subcommand(std::string_view word) {
  return std::any_of(std::begin(kCommands), std::end(kCommands),
                     [&](const Command& command) { return command.name == word; });
}

// argv[0] must be the subcommand word itself, not the program's name; the whole array is passed on
// unshifted. A word outside the table gives 2.
int run_subcommand(int argc, const char* const* argv) {
  for (const Command& command : kCommands) {
    if (command.name == argv[0]) return command.run(argc, argv);
  }
  return 2;
}

// A local path is tested before anything is opened, so a missing path or a plain file gets its own
// message. URLs skip the test. `context` goes in front of the word "source" in the message, and
// nullptr means the error is already written.
std::unique_ptr<manifest::TreeSource> open_source(const std::string& source, unsigned jobs,
                                                  std::ostream& errors, std::string_view context) {
  if (!manifest::is_url(source)) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
      errors << fmt::format("Error: {}source {}: {}\n", context, common::quoted_debug(source),
                            common::os_error_text(errno));
      return nullptr;
    }
    if (!S_ISDIR(info.st_mode)) {
      errors << fmt::format(
          "Error: {}source {} is neither a directory nor an http:// or https:// URL\n", context,
          common::quoted_debug(source));
      return nullptr;
    }
  }
  return net::open_tree_source(source, jobs);
}

// Writes out every problem before giving up, so the user sees them all in one run; a tree with
// gaps is not returned.
std::optional<manifest::BakedTree> load_whole_tree(manifest::TreeSource& source,
                                                   std::ostream& errors) {
  manifest::BakedTree tree = manifest::load_tree(source);
  for (const auto& problem : tree.problems) {
    errors << fmt::format("Error: {}: {}: {}\n", source.location(), problem.path, problem.message);
  }
  if (!tree.problems.empty()) return std::nullopt;
  return tree;
}

// An exact label wins at once, even after slugs have matched. Otherwise a single slug match gives
// its label, and several are an error, since choosing one would be a guess.
std::optional<std::string> namespace_label_of(const manifest::BakedTree& tree,
                                              const std::string& word, std::string_view location) {
  std::vector<std::string_view> slug_of;  // the labels whose slug `word` is
  const std::string* previous = nullptr;
  for (const manifest::TreeResource& resource : tree.resources) {
    const std::string& label = resource.namespace_;
    if (previous != nullptr && *previous == label) continue;  // bundle order groups labels
    previous = &label;
    if (label == word) return word;
    if (manifest::namespace_slug(label) == word) slug_of.push_back(label);
  }
  if (slug_of.size() > 1) {
    std::string labels;
    for (const std::string_view label : slug_of) {
      labels += (labels.empty() ? "" : ", ") + common::quoted_debug(label);
    }
    std::cerr << fmt::format("Error: {} is the slug of several namespaces in {}: {}\n",
                             common::quoted_debug(word), location, labels);
    return std::nullopt;
  }
  // A word that matches nothing comes back unchanged, so nullopt means only that the slug was
  // ambiguous.
  return slug_of.empty() ? word : std::string(slug_of.front());
}

const manifest::TreeResource* find_resource(const manifest::BakedTree& tree,
                                            std::string_view namespace_label,
                                            std::uint32_t file_id) {
  const auto key = std::pair(namespace_label, file_id);
  const auto it = std::lower_bound(
      tree.resources.begin(), tree.resources.end(), key, [](const auto& resource, const auto& k) {
        return std::pair(std::string_view(resource.namespace_), resource.file_id) < k;
      });
  // lower_bound stops at the first resource not below the key, which may be a different one or the
  // end, so both parts are compared again. The pointer returned points into `tree`.
  if (it == tree.resources.end() || it->namespace_ != namespace_label || it->file_id != file_id) {
    return nullptr;
  }
  return &*it;
}

ContentCheck check_content(const manifest::TreeResource& resource,
                           std::span<const std::uint8_t> bytes) {
  ContentCheck check;
  check.size_matches = bytes.size() == resource.size;
  // On a size mismatch the hash is not computed and check.sha256 stays unset, so callers must look
  // at size_matches first.
  if (!check.size_matches) return check;
  check.sha256 = manifest::sha256_hex(bytes);
  check.digest_matches = manifest::digest_matches(resource.digest, check.sha256);
  return check;
}

expected<common::File, std::string> memory_file(std::span<const std::uint8_t> bytes) {
  auto file = common::File::memory("boot.wca");
  if (!file) return unexpected("memfd_create: " + file.error().message());
  if (auto written = file->write_all(bytes); !written) {
    return unexpected("write to memory file: " + written.error().message());
  }
  return std::move(*file);
}

}  // namespace wendlecrow::tools
