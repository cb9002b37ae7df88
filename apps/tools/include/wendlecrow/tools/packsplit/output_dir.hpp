// The output directory of one bake, held for as long as the bake runs: created if missing,
// locked so that a second bake into it fails at once, and written through its OutputTree, whose
// staging directory holds the temporary names of files and links being replaced. What a killed bake
// left in the staging directory is removed when the next bake takes the directory; a bake that
// ends, however it ends, removes the staging directory.
#pragma once

#include <filesystem>
#include <memory>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/file.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/output_tree.hpp"

namespace wendlecrow::tools {

class HeldOutputDir {
 public:
  // Creates the directory (with its parents) and locks it. The lock is an advisory lock on the
  // directory itself, so taking it adds nothing to the tree.
  static expected<HeldOutputDir, ToolError> hold(const std::filesystem::path& path);

  HeldOutputDir(HeldOutputDir&& other) noexcept;
  HeldOutputDir& operator=(HeldOutputDir&&) = delete;
  ~HeldOutputDir();

  OutputTree& tree() { return *tree_; }

 private:
  HeldOutputDir(common::File lock, const std::filesystem::path& root,
                std::filesystem::path staging);

  common::File lock_;
  std::filesystem::path staging_;  // empty once moved from
  std::unique_ptr<OutputTree> tree_;
};

}  // namespace wendlecrow::tools
