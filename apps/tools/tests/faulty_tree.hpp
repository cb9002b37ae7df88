// An output tree whose calls fail on demand, for checking the exact message each stage reports.
#pragma once

#include <optional>
#include <string>

#include "wendlecrow/tools/packsplit/output_tree.hpp"

namespace wendlecrow::tools::test {

class FaultyTree : public OutputTree {
 public:
  using OutputTree::OutputTree;

  // The next calls of `operation` on a path ending in `path_suffix` fail with `error`.
  struct Fault {
    Operation operation;
    std::string path_suffix;
    int error;
  };
  void inject(std::optional<Fault> fault) { fault_ = std::move(fault); }

 protected:
  std::optional<common::IoError> fault(Operation operation,
                                       const std::filesystem::path& path) const override {
    if (!fault_ || fault_->operation != operation) return std::nullopt;
    const std::string& text = path.native();
    if (!text.ends_with(fault_->path_suffix)) return std::nullopt;
    return common::IoError::from_errno(fault_->error);
  }

 private:
  std::optional<Fault> fault_;
};

}  // namespace wendlecrow::tools::test
