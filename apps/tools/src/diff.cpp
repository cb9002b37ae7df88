// `packsplit diff OLD NEW`: what changed between two bakes. By default the resources added (+),
// removed (-) and changed (~); with --files the shard, link, pack, pack index and directory paths
// to upload (NEW needs them, OLD lacks them or has them with other content) and to purge (OLD has
// them, NEW does not).
// Exit 0 when equal, 1 when different, 2 on trouble, as diff(1) does.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "wendlecrow/tools/subcommands.hpp"
#include "wendlecrow/tools/tree_changes.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::BakedTree;
using manifest::TreeResource;

constexpr int kTrouble = 2;
constexpr const char* kUsage = "Usage: wendlecrow-tools diff [OPTIONS] OLD NEW";
constexpr const char* kAbout =
    "Compare two baked trees (directories or URLs). Lists resources added (+), removed (-) and "
    "changed (~) as tab-separated lines: mark, namespace, id. Exit 0 when equal, 1 when they "
    "differ, 2 on trouble";
constexpr const char* kFilesHelp =
    "List files instead of resources: the shard and link paths NEW needs that OLD lacks or holds "
    "with other content (+, to upload) and those OLD has that NEW lacks (-, to purge)";
constexpr const char* kJsonHelp =
    "Print one JSON object instead of lines: {\"added\", \"removed\", \"changed\"} of "
    "{\"namespace\", \"id\"}, or with --files {\"upload\", \"purge\"} of paths";

struct Change {
  char mark;  // '+', '-' or '~'
  const TreeResource* resource;
};

std::vector<Change> resource_changes(const BakedTree& old_tree, const BakedTree& new_tree) {
  std::vector<Change> changes;
  for_each_change(old_tree, new_tree, [&](const ResourceChange& change) {
    changes.push_back({change.mark, &change.resource()});
  });
  return changes;
}

// A tree as --files compares it: its resources and the files named by their digests: with packs,
// the index and the packs it names; with a directory, its root and pages.
struct TreeFiles {
  BakedTree tree;
  std::vector<std::string> named_by_digest;
};

// Every file a tree needs, by path, with what it must hold: a shard, a pack, an index or a
// directory file holds the content its path names, a link must point at its resource's shard.
std::map<std::string, std::string> needed_files(const TreeFiles& files) {
  std::map<std::string, std::string> needed;
  for (const TreeResource& resource : files.tree.resources) {
    needed.emplace(resource.shard, resource.shard);
    if (!resource.link.empty()) needed.emplace(resource.link, resource.shard);
  }
  for (const std::string& path : files.named_by_digest) needed.emplace(path, path);
  return needed;
}

struct FileChanges {
  std::vector<std::string> upload, purge;
};

FileChanges file_changes(const TreeFiles& old_tree, const TreeFiles& new_tree) {
  const auto old_files = needed_files(old_tree), new_files = needed_files(new_tree);
  FileChanges changes;
  for (const auto& [path, content] : new_files) {
    const auto it = old_files.find(path);
    if (it == old_files.end() || it->second != content) changes.upload.push_back(path);
  }
  for (const auto& [path, content] : old_files) {
    if (!new_files.contains(path)) changes.purge.push_back(path);
  }
  return changes;
}

nlohmann::ordered_json resource_list(const std::vector<Change>& changes, char mark) {
  auto list = nlohmann::ordered_json::array();
  for (const Change& change : changes) {
    if (change.mark != mark) continue;
    list.push_back({{"namespace", change.resource->namespace_},
                    {"id", fmt::format("0x{:08X}", change.resource->file_id)}});
  }
  return list;
}

int print_resources(const std::vector<Change>& changes, bool json) {
  if (json) {
    const nlohmann::ordered_json document = {{"added", resource_list(changes, '+')},
                                             {"removed", resource_list(changes, '-')},
                                             {"changed", resource_list(changes, '~')}};
    std::cout << document.dump(2) << '\n';
  } else {
    for (const Change& change : changes) {
      std::cout << fmt::format("{}\t{}\t0x{:08X}\n", change.mark, change.resource->namespace_,
                               change.resource->file_id);
    }
  }
  return changes.empty() ? 0 : 1;
}

int print_files(const FileChanges& changes, bool json) {
  if (json) {
    const nlohmann::ordered_json document = {{"upload", changes.upload}, {"purge", changes.purge}};
    std::cout << document.dump(2) << '\n';
  } else {
    for (const std::string& path : changes.upload) std::cout << "+\t" << path << '\n';
    for (const std::string& path : changes.purge) std::cout << "-\t" << path << '\n';
  }
  return changes.upload.empty() && changes.purge.empty() ? 0 : 1;
}

// A file of `source` that cannot be read, as trouble; `error` names the file.
std::nullopt_t trouble(const manifest::TreeSource& source, const std::string& error) {
  std::cerr << fmt::format("Error: {}: {}\n", source.location(), error);
  return std::nullopt;
}

// The tree at `source_text`; with `files`, also the files named by their digests that it needs.
std::optional<TreeFiles> load(const std::string& source_text, bool files) {
  auto source = open_source(source_text, DEFAULT_HTTP_JOBS);
  if (!source) return std::nullopt;
  auto tree = load_whole_tree(*source);
  if (!tree) return std::nullopt;
  TreeFiles loaded{std::move(*tree), {}};
  if (!files) return loaded;
  std::vector<std::string>& named = loaded.named_by_digest;
  if (const auto& packs = loaded.tree.packs) {
    const auto index = manifest::load_pack_index(*source, *packs);
    if (!index) return trouble(*source, packs->url + ": " + index.error());
    named.push_back(packs->url);
    for (const auto& pack : index->packs) named.push_back(manifest::pack_path(pack.sha256));
  }
  if (const auto& directory = loaded.tree.directory) {
    auto paths = manifest::directory_file_paths(*source, *directory);
    if (!paths) return trouble(*source, paths.error());
    named.insert(named.end(), paths->begin(), paths->end());
  }
  return loaded;
}

}  // namespace

int run_diff(int argc, const char* const* argv) {
  CLI::App app(kAbout, "wendlecrow-tools diff");
  std::string old_text, new_text;
  bool files = false, json = false;
  app.add_option("OLD", old_text, "The earlier bake: output directory or base URL")
      ->type_name("")
      ->required();
  app.add_option("NEW", new_text, "The later bake: output directory or base URL")
      ->type_name("")
      ->required();
  app.add_flag("--files", files, kFilesHelp);
  app.add_flag("--json", json, kJsonHelp);
  if (auto status = parse_command_line(app, kUsage, argc, argv)) return *status;

  const auto old_tree = load(old_text, files);
  if (!old_tree) return kTrouble;
  const auto new_tree = load(new_text, files);
  if (!new_tree) return kTrouble;
  const int status = files
                         ? print_files(file_changes(*old_tree, *new_tree), json)
                         : print_resources(resource_changes(old_tree->tree, new_tree->tree), json);
  std::cout.flush();
  return std::cout ? status : kTrouble;
}

}  // namespace wendlecrow::tools
