#include "wendlecrow/tools/packsplit/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace wendlecrow::tools::fs {
namespace {

std::optional<InjectedFault> g_fault;
std::optional<std::filesystem::path> g_staging;
std::atomic<std::uint64_t> g_temporary_count{0};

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

std::filesystem::path directory_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// A name no other temporary of this process has had: in the staging directory while a bake
// holds its output, beside the final name otherwise.
std::filesystem::path temporary_name(const std::filesystem::path& final_path) {
  const std::string name =
      fmt::format(".packsplit-{}-{}", ::getpid(), g_temporary_count.fetch_add(1));
  return g_staging ? *g_staging / name : final_path.parent_path() / name;
}

// Runs `make(name)` for a fresh temporary name; the staging directory is created on first need.
template <class Make>
expected<std::filesystem::path, IoError> make_temporary(const std::filesystem::path& final_path,
                                                        Make make) {
  std::filesystem::path name = temporary_name(final_path);
  if (make(name) == 0) return name;
  if (errno == ENOENT && g_staging && ::mkdir(g_staging->c_str(), 0777) == 0 && make(name) == 0) {
    return name;
  }
  return unexpected(IoError::last_os_error());
}

// Moves `from` over `to`; `from` is gone afterwards whether or not that worked.
expected<void, IoError> rename_into_place(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  const IoError error = IoError::last_os_error();
  ::unlink(from.c_str());
  return unexpected(error);
}

expected<void, IoError> read_exact_at(int fd, std::uint8_t* into, std::size_t size,
                                      std::uint64_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    if (got == 0) return unexpected(IoError::unexpected_eof());
    into += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

// Whether `path` is a regular file holding exactly `bytes`: same size, then the same bytes,
// compared piece by piece. Anything unreadable counts as different and is rewritten.
bool holds_exactly(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != bytes.size()) {
    return false;
  }
  auto file = common::File::open_read(path);
  if (!file) return false;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::uint8_t> piece(std::min(kPiece, bytes.size()));
  for (std::size_t at = 0; at < bytes.size(); at += piece.size()) {
    const std::size_t size = std::min(piece.size(), bytes.size() - at);
    if (!read_exact_at(file->fd(), piece.data(), size, at)) return false;
    if (std::memcmp(piece.data(), bytes.data() + at, size) != 0) return false;
  }
  return true;
}

// An anonymous file can be given a name only through /proc (linkat with AT_EMPTY_PATH needs a
// privilege a bake should not rely on).
bool anonymous_files_linkable() {
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  return linkable;
}

std::string descriptor_path(const common::File& file) {
  return fmt::format("/proc/self/fd/{}", file.fd());
}

int link_descriptor(const common::File& file, const std::filesystem::path& name) {
  return ::linkat(AT_FDCWD, descriptor_path(file).c_str(), AT_FDCWD, name.c_str(),
                  AT_SYMLINK_FOLLOW);
}

expected<common::File, IoError> open_anonymous(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::last_os_error());
  return common::File(fd);
}

bool anonymous_files_unsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

void inject_fault(std::optional<InjectedFault> fault) { g_fault = std::move(fault); }

void set_staging_dir(std::optional<std::filesystem::path> dir) { g_staging = std::move(dir); }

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

expected<std::vector<std::uint8_t>, IoError> read_all(const common::File& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return unexpected(IoError::last_os_error());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  if (auto read = read_exact_at(file.fd(), bytes.data(), bytes.size(), 0); !read) {
    return unexpected(read.error());
  }
  return bytes;
}

expected<PendingFile, IoError> PendingFile::create(const std::filesystem::path& final_path) {
  IoError fault;
  if (injected(Operation::CreateFile, final_path, fault)) return unexpected(fault);
  if (anonymous_files_linkable()) {
    auto anonymous = open_anonymous(directory_of(final_path));
    if (anonymous) return PendingFile(std::move(*anonymous), final_path, {});
    if (!anonymous_files_unsupported(anonymous.error().code)) return unexpected(anonymous.error());
  }
  int fd = -1;
  auto named = make_temporary(final_path, [&fd](const std::filesystem::path& name) {
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd < 0 ? -1 : 0;
  });
  if (!named) return unexpected(named.error());
  return PendingFile(common::File(fd), final_path, std::move(*named));
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    final_path_ = std::move(other.final_path_);
    named_ = std::exchange(other.named_, {});
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  file_.close();
  if (!named_.empty()) ::unlink(named_.c_str());
  named_.clear();
}

expected<Outcome, IoError> PendingFile::publish(std::span<const std::uint8_t> content) {
  if (holds_exactly(final_path_, content)) {
    discard();
    return Outcome::Unchanged;
  }
  if (auto placed = commit(); !placed) return unexpected(placed.error());
  return Outcome::Written;
}

expected<void, IoError> PendingFile::commit() {
  if (!named_.empty()) {
    auto placed = rename_into_place(std::exchange(named_, {}), final_path_);
    file_.close();
    return placed;
  }
  if (link_descriptor(file_, final_path_) == 0) {
    file_.close();
    return {};
  }
  if (errno != EEXIST) return unexpected(IoError::last_os_error());
  // Something is in the way: give the file a temporary name, then rename it over the old one.
  auto named = make_temporary(final_path_, [this](const std::filesystem::path& name) {
    return link_descriptor(file_, name);
  });
  file_.close();
  if (!named) return unexpected(named.error());
  return rename_into_place(*named, final_path_);
}

expected<Outcome, WriteError> write_file(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes) {
  IoError fault;
  if (injected(Operation::WriteFile, path, fault))
    return unexpected(WriteError{Step::Write, fault});
  if (holds_exactly(path, bytes)) return Outcome::Unchanged;
  auto pending = PendingFile::create(path);
  if (!pending) return unexpected(WriteError{Step::Create, pending.error()});
  if (auto written = pending->file().write_all(bytes); !written) {
    return unexpected(WriteError{Step::Write, written.error()});
  }
  if (auto placed = pending->commit(); !placed) {
    return unexpected(WriteError{Step::Create, placed.error()});
  }
  return Outcome::Written;
}

expected<Outcome, IoError> symlink(const std::string& target, const std::filesystem::path& link) {
  IoError fault;
  if (injected(Operation::Symlink, link, fault)) return unexpected(fault);
  // Tried first: in a fresh tree nothing is in the way, and this is the only call.
  if (::symlink(target.c_str(), link.c_str()) == 0) return Outcome::Written;
  if (errno != EEXIST) return unexpected(IoError::last_os_error());
  std::array<char, 256> text{};
  const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
  if (length >= 0 && static_cast<std::size_t>(length) < text.size() &&
      std::string_view(text.data(), static_cast<std::size_t>(length)) == target) {
    return Outcome::Unchanged;
  }
  auto named = make_temporary(link, [&target](const std::filesystem::path& name) {
    return ::symlink(target.c_str(), name.c_str());
  });
  if (!named) return unexpected(named.error());
  if (auto placed = rename_into_place(*named, link); !placed) {
    // A directory in the way cannot be replaced by a link: report it as the link call does.
    const int code = placed.error().code;
    const bool directory = code == EISDIR || code == ENOTEMPTY || code == EEXIST;
    return unexpected(directory ? IoError::from_errno(EEXIST) : placed.error());
  }
  return Outcome::Written;
}

}  // namespace wendlecrow::tools::fs
