#include "wendlecrow/tools/packsplit/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wendlecrow::tools::fs {
namespace {

std::optional<InjectedFault> g_fault;

bool injected(Operation operation, const std::filesystem::path& path, IoError& error) {
  if (!g_fault || g_fault->operation != operation) return false;
  const std::string& text = path.native();
  const std::string& suffix = g_fault->path_suffix;
  if (text.size() < suffix.size() ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  error = IoError::from_errno(g_fault->error);
  return true;
}

bool directory_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One mkdir; an existing directory counts as success.
expected<void, IoError> make_one_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int error = errno;
  if (directory_exists(path)) return {};
  return unexpected(IoError::from_errno(error));
}

}  // namespace

void inject_fault(std::optional<InjectedFault> fault) { g_fault = std::move(fault); }

expected<void, IoError> create_dir_all(const std::filesystem::path& path) {
  IoError fault;
  if (injected(Operation::CreateDir, path, fault)) return unexpected(fault);
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int error = errno;
  if (error != ENOENT) {
    if (directory_exists(path)) return {};
    return unexpected(IoError::from_errno(error));
  }
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return unexpected(IoError::from_errno(error));
  if (auto made = create_dir_all(parent); !made) return made;
  return make_one_dir(path);
}

expected<common::File, IoError> create_file(const std::filesystem::path& path) {
  IoError fault;
  if (injected(Operation::CreateFile, path, fault)) return unexpected(fault);
  return common::File::create(path);
}

expected<void, IoError> write_file(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes) {
  IoError fault;
  if (injected(Operation::WriteFile, path, fault)) return unexpected(fault);
  return common::write_whole_file(path, bytes);
}

expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return unexpected(IoError::last_os_error());
  return {};
}

expected<void, IoError> symlink(const std::string& target, const std::filesystem::path& link) {
  IoError fault;
  if (injected(Operation::Symlink, link, fault)) return unexpected(fault);
  if (::symlink(target.c_str(), link.c_str()) != 0) return unexpected(IoError::last_os_error());
  return {};
}

}  // namespace wendlecrow::tools::fs
