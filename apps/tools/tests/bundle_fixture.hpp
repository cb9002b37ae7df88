// Test support for the pipeline tests: small in-memory bundles and output-tree inspection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"

namespace wendlecrow::tools::test {

using testing::bytes_of;

inline ResourceBundle bundle_of(
    std::initializer_list<std::tuple<std::string, std::uint32_t, std::vector<std::uint8_t>>>
        items) {
  ResourceBundle bundle;
  for (const auto& [ns, id, bytes] : items) bundle.put(BundleKey{ns, id}, bytes);
  return bundle;
}

// A bundle's resources as owned bytes, for comparing bundles.
using BundleContents = std::map<BundleKey, std::vector<std::uint8_t>, BundleKeyLess>;
inline BundleContents contents_of(const BundleFiles& files) {
  BundleContents contents;
  for (const auto& [key, bytes] : files)
    contents.emplace(key, std::vector(bytes.begin(), bytes.end()));
  return contents;
}

// Every path below `root`, relative, sorted; links are listed as "path -> target".
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string line = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      line += " -> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      line += "/";
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace wendlecrow::tools::test
