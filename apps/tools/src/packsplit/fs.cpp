#include "wendlecrow/tools/packsplit/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>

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

// One mkdir; an existing directory counts as success. True when the directory was made.
expected<bool, IoError> make_one_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  const int error = errno;
  if (directory_exists(path)) return false;
  return unexpected(IoError::from_errno(error));
}

// A name no other temporary of this process has had: in the staging directory while a bake
// holds its output, beside the final name otherwise.
std::filesystem::path temporary_name(const std::filesystem::path& final_path) {
  // One system call per process, not per file (the process never forks without exec).
  static const ::pid_t pid = ::getpid();
  const std::string name = fmt::format(".packsplit-{}-{}", pid, g_temporary_count.fetch_add(1));
  return g_staging ? *g_staging / name : final_path.parent_path() / name;
}

// Makes the staging directory; one that exists counts as made (another worker may be making it
// at the same moment).
expected<void, IoError> make_staging_dir() {
  if (::mkdir(g_staging->c_str(), 0777) != 0 && errno != EEXIST) {
    return unexpected(IoError::last_os_error());
  }
  return {};
}

// Runs `make(name)` for a fresh temporary name; the staging directory is created on first need.
template <class Make>
expected<std::filesystem::path, IoError> make_temporary(const std::filesystem::path& final_path,
                                                        Make make) {
  std::filesystem::path name = temporary_name(final_path);
  if (make(name) == 0) return name;
  if (errno == ENOENT && g_staging) {
    if (auto made = make_staging_dir(); !made) return unexpected(made.error());
    if (make(name) == 0) return name;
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

// What a final path holds, against the bytes to be put there.
enum class Found { Nothing, Same, Other };

// Nothing, a regular file holding exactly `bytes` (same size, then the same bytes, compared
// piece by piece), or anything else. Anything unreadable counts as other and is rewritten.
Found what_is_at(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Found::Nothing : Found::Other;
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != bytes.size()) {
    return Found::Other;
  }
  auto file = common::File::open_read(path);
  if (!file) return Found::Other;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::uint8_t> piece(std::min(kPiece, bytes.size()));
  for (std::size_t at = 0; at < bytes.size(); at += piece.size()) {
    const std::size_t size = std::min(piece.size(), bytes.size() - at);
    if (!read_exact_at(file->fd(), piece.data(), size, at)) return Found::Other;
    if (std::memcmp(piece.data(), bytes.data() + at, size) != 0) return Found::Other;
  }
  return Found::Same;
}

bool link_text_is(const std::filesystem::path& link, std::string_view target) {
  std::array<char, 256> text{};
  const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
  return length >= 0 && static_cast<std::size_t>(length) < text.size() &&
         std::string_view(text.data(), static_cast<std::size_t>(length)) == target;
}

// Unnamed files are used until one shows that they cannot serve here: the file system makes
// none, they cannot be linked (no /proc), or the kernel does not apply the umask to them (older
// kernels on file systems without ACLs). From then on every file goes through the staging
// directory, so a file is never written twice.
std::atomic<bool> g_unnamed_allowed{true};
std::atomic<bool> g_unnamed_mode_checked{false};
// Whether linking an open unnamed file by its descriptor alone is allowed to this process
// (newer kernels allow it to the opener; older ones only through /proc).
std::atomic<bool> g_link_by_descriptor{true};
// Whether the staging directory has been made since it was set.
std::atomic<bool> g_staging_made{false};

// The process's umask as /proc tells it (reading it with umask() would change it for a moment,
// under the feet of threads creating files).
std::optional<mode_t> process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    const std::size_t digits = line.find_first_not_of(" \t", 6);
    unsigned value = 0;
    if (digits == std::string::npos ||
        std::from_chars(line.data() + digits, line.data() + line.size(), value, 8).ec !=
            std::errc()) {
      return std::nullopt;
    }
    return static_cast<mode_t>(value);
  }
  return std::nullopt;
}

// Whether a freshly opened unnamed file got the mode a named one would have (checked once).
bool unnamed_mode_is_right(int fd) {
  if (g_unnamed_mode_checked.load(std::memory_order_relaxed)) return true;
  static const std::optional<mode_t> umask_bits = process_umask();
  struct stat info {};
  const bool right =
      umask_bits && ::fstat(fd, &info) == 0 && (info.st_mode & 07777) == (0666 & ~*umask_bits);
  g_unnamed_mode_checked.store(true, std::memory_order_relaxed);
  return right;
}

bool link_unnamed(int fd, const std::filesystem::path& path) {
  if (g_link_by_descriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    g_link_by_descriptor.store(false, std::memory_order_relaxed);
  }
  const std::string by_proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  if (errno == ENOENT) g_unnamed_allowed.store(false, std::memory_order_relaxed);  // no /proc
  return false;
}

// Makes the staging directory before the first file of a bake, as when every file went through
// it, so that a bake that cannot make it still fails at its first file with that error.
expected<void, IoError> ensure_staging_dir() {
  if (!g_staging || g_staging_made.load(std::memory_order_relaxed)) return {};
  if (auto made = make_staging_dir(); !made) return made;
  if (!directory_exists(*g_staging)) return unexpected(IoError::from_errno(ENOTDIR));
  g_staging_made.store(true, std::memory_order_relaxed);
  return {};
}

enum class Linked { Yes, NotHere };

// Writes `bytes` to an unnamed file in the directory of `path` and links it there under its
// name once complete, which needs no lock but that directory's: many threads can put files into
// different directories at once, where renames out of one staging directory would take turns.
// NotHere when unnamed files cannot serve, or this one could not be made or linked (the name
// turned out to be taken, the directory refused, ...): the caller then goes through the staging
// directory, which replaces what is there or reports the error as it always has.
expected<Linked, WriteError> link_new_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes) {
  if (!g_unnamed_allowed.load(std::memory_order_relaxed)) return Linked::NotHere;
  const int fd = ::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      g_unnamed_allowed.store(false, std::memory_order_relaxed);
    }
    return Linked::NotHere;
  }
  common::File file(fd);
  if (!unnamed_mode_is_right(fd)) {
    g_unnamed_allowed.store(false, std::memory_order_relaxed);
    return Linked::NotHere;
  }
  if (auto written = file.write_all(bytes); !written) {
    return unexpected(WriteError{Step::Write, written.error()});
  }
  return link_unnamed(fd, path) ? Linked::Yes : Linked::NotHere;
}

}  // namespace

void inject_fault(std::optional<InjectedFault> fault) { g_fault = std::move(fault); }

void set_staging_dir(std::optional<std::filesystem::path> dir) {
  g_staging = std::move(dir);
  g_staging_made.store(false, std::memory_order_relaxed);
}

void allow_unnamed_files(bool allowed) {
  g_unnamed_allowed.store(allowed, std::memory_order_relaxed);
}

expected<bool, IoError> create_dir_all(const std::filesystem::path& path) {
  IoError fault;
  if (injected(Operation::CreateDir, path, fault)) return unexpected(fault);
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  const int error = errno;
  if (error != ENOENT) {
    if (directory_exists(path)) return false;
    return unexpected(IoError::from_errno(error));
  }
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return unexpected(IoError::from_errno(error));
  if (auto made = create_dir_all(parent); !made) return made;
  return make_one_dir(path);
}

expected<common::File, IoError> scratch_file() {
  const int fd = ::memfd_create("packsplit-scratch", MFD_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last_os_error());
  return common::File(fd);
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
    temporary_ = std::exchange(other.temporary_, {});
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  file_.close();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

expected<void, IoError> PendingFile::commit() {
  file_.close();
  return rename_into_place(std::exchange(temporary_, {}), final_path_);
}

expected<Outcome, WriteError> write_file(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes, Place place) {
  IoError fault;
  if (injected(Operation::WriteFile, path, fault)) {
    return unexpected(WriteError{Step::Write, fault});
  }
  const Found found = place == Place::MayBeTaken ? what_is_at(path, bytes) : Found::Nothing;
  if (found == Found::Same) return Outcome::Unchanged;
  if (found == Found::Nothing && !injected(Operation::CreateFile, path, fault)) {
    if (auto staging = ensure_staging_dir(); !staging) {
      return unexpected(WriteError{Step::Create, staging.error()});
    }
    auto linked = link_new_file(path, bytes);
    if (!linked) return unexpected(linked.error());
    if (*linked == Linked::Yes) return Outcome::Written;
  }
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

expected<Outcome, IoError> symlink(const std::string& target, const std::filesystem::path& link,
                                   Place place) {
  IoError fault;
  if (injected(Operation::Symlink, link, fault)) return unexpected(fault);
  // Where a link is likely, reading it first makes an unchanged link cost one call; in a new
  // directory, making the link is the only call.
  const bool may_be_taken = place == Place::MayBeTaken;
  if (may_be_taken && link_text_is(link, target)) return Outcome::Unchanged;
  if (::symlink(target.c_str(), link.c_str()) == 0) return Outcome::Written;
  if (errno != EEXIST) return unexpected(IoError::last_os_error());
  if (!may_be_taken && link_text_is(link, target)) return Outcome::Unchanged;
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
