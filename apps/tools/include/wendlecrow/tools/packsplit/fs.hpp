// The file-system calls of the bake's output stages, in one thin module so that tests can make
// any of them fail at a chosen path and check the exact message the stage reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/io_error.hpp"

namespace wendlecrow::tools::fs {

using common::IoError;

// Creates `path` and its missing parents (0777 reduced by the umask); an existing directory is
// accepted. A path that exists as something else fails with the error of the attempt.
expected<void, IoError> create_dir_all(const std::filesystem::path& path);
// Creates or truncates `path` and writes all of `bytes` (one open, one complete write, one close).
expected<void, IoError> write_file(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes);
// Creates or truncates `path` for writing.
expected<common::File, IoError> create_file(const std::filesystem::path& path);
// Removes a file or link; the outcome is returned but callers may ignore it.
expected<void, IoError> remove_file(const std::filesystem::path& path);
// Creates a symbolic link at `link` whose text is `target`, stored unchanged.
expected<void, IoError> symlink(const std::string& target, const std::filesystem::path& link);

// Test hook: the next calls of `operation` on a path ending in `path_suffix` fail with `error`.
enum class Operation { CreateDir, WriteFile, CreateFile, Symlink };
struct InjectedFault {
  Operation operation;
  std::string path_suffix;
  int error;
};
void inject_fault(std::optional<InjectedFault> fault);

}  // namespace wendlecrow::tools::fs
