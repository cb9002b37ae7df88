// Temporary names of an output tree, and the rename that puts a complete file or link under its
// final name. Temporary names go into the tree's staging directory, made on first need; a tree
// without one puts them beside the final name.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/io_error.hpp"

namespace wendlecrow::tools {

// Whether `path` is a directory, following links.
bool directory_exists(const std::filesystem::path& path);

class Staging {
 public:
  explicit Staging(std::optional<std::filesystem::path> dir);

  // Makes the staging directory before the first file of a bake, as when every file went
  // through it, so that a bake that cannot make it fails at its first file with that error.
  expected<void, common::IoError> ensure_made();

  // Writes `bytes` to a new file under a temporary name and renames it to `final_path`. The
  // error tells whether creating (or renaming) or writing failed; a failure leaves nothing.
  enum class Failed { Create, Write };
  expected<void, std::pair<Failed, common::IoError>> write_and_rename(
      const std::filesystem::path& final_path, std::span<const std::uint8_t> bytes);

  // Makes a link whose text is `target` under a temporary name and renames it to `link`.
  expected<void, common::IoError> symlink_and_rename(const std::string& target,
                                                     const std::filesystem::path& link);

 private:
  std::filesystem::path temporary_name(const std::filesystem::path& final_path);
  expected<void, common::IoError> make_dir();
  template <class Make>
  expected<std::filesystem::path, common::IoError> make_temporary(
      const std::filesystem::path& final_path, Make make);

  const std::optional<std::filesystem::path> dir_;
  const ::pid_t pid_;  // part of every temporary name (the process never forks without exec)
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> made_{false};
};

}  // namespace wendlecrow::tools
