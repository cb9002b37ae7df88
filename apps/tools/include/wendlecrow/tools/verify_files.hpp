// What verify's checks of some of a tree's files (the packs, the directory) find, and the check
// every file named by its digest gets: the size and SHA-256 that whatever names it gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"

namespace wendlecrow::tools {

struct FileCheck {
  std::uint64_t files = 0;  // each file read once counts one
  std::uint64_t bytes = 0;
  std::vector<manifest::TreeProblem> problems;  // in the check's fixed order

  void report(std::string path, std::string message) {
    problems.push_back({std::move(path), std::move(message)});
  }
  // Counts one file read of `size` bytes.
  void count(std::uint64_t size) {
    ++files;
    bytes += size;
  }
};

// What is wrong with `bytes` as the file that `named_by` gives `size` and the SHA-256 text
// `sha256`, or "": "N bytes, NAMED_BY says M", or "SHA-256 X does not match NAMED_BY's Y"
// (`named_by` is "the manifest" or the path of the file that names it).
std::string named_file_problem(std::span<const std::uint8_t> bytes, std::uint64_t size,
                               std::string_view sha256, std::string_view named_by);

// The file at `path`, fetched (cut off past `size`) and counted, when it is the file `named_by`
// gives `size` and the SHA-256 text `sha256`; otherwise its one fault reported under `path` and
// nullopt.
std::optional<std::vector<std::uint8_t>> fetch_named_file(manifest::TreeSource& source,
                                                          FileCheck& check, const std::string& path,
                                                          std::uint64_t size,
                                                          std::string_view sha256,
                                                          std::string_view named_by);

}  // namespace wendlecrow::tools
