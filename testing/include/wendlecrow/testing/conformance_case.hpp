// Test support: the conformance cases shared with the JavaScript reader's tests
// (testing/conformance/, format in its README). A case is a directory holding a baked tree, where
// a file named *.hex stands for the file without ".hex" and holds its bytes as hexadecimal, and
// expect.json, what the readers must find (and for some signed cases payload.json, the payload
// their record was signed from).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/memory_tree_source.hpp"

namespace wendlecrow::testing {

struct ConformanceCase {
  MemoryTreeSource tree;  // every file of the case but expect.json and payload.json
  nlohmann::json expect;
};

// The names of the cases in `directory`, in order; `signed_releases` picks the cases whose
// expect.json has a "release" member (read with a key, see the README) or those without one.
std::vector<std::string> conformance_case_names(const std::filesystem::path& directory,
                                                bool signed_releases);

// The case in directory `root`. Throws std::runtime_error naming the file when a .hex file holds
// anything but pairs of hexadecimal digits, whitespace and comments.
ConformanceCase read_conformance_case(const std::filesystem::path& root);

// One listed resource as a line, "ns 0x0000000A size digest shard": from expect.json's form and
// from the reader's, to compare them.
std::string listed_resource(const nlohmann::json& resource);
std::string listed_resource(const manifest::TreeResource& resource);

// A case's name as a test name: '-' becomes '_'.
std::string conformance_test_name(std::string case_name);

// Whether a path a reader asked for leaves the tree: empty, absolute or with a ".." segment.
bool leaves_tree(const std::string& path);

}  // namespace wendlecrow::testing
