// The directory flavour of TreeSource.
#include "wendlecrow/manifest/tree_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/text.hpp"

namespace wendlecrow::manifest {
namespace {

// ENOENT alone sets the first field, so callers can tell an absent file from one that exists but
// cannot be read. The code is passed in by value because errno could change while the message is
// built.
FetchError os_failure(const char* what, const std::filesystem::path& path, int code) {
  if (code == ENOENT) return {true, "missing"};
  return {false,
          fmt::format("{} {}: {}", what, common::quoted_debug(path), common::os_error_text(code))};
}

// What a path that is neither a regular file nor a directory holds, for the message refusing it.
const char* kind_of(const struct stat& info) {
  if (S_ISFIFO(info.st_mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(info.st_mode)) return "a character device";
  if (S_ISBLK(info.st_mode)) return "a block device";
  return "a special file";  // a socket cannot be opened: that fails before its type is seen
}

class DirectorySource final : public TreeSource {
 public:
  // `root` is copied into root_ before it is moved into root_text_. Members are initialised in
  // declaration order, so root_ must stay declared first or it would be built from a moved-from
  // string.
  explicit DirectorySource(std::string root) : root_(root), root_text_(std::move(root)) {}

  // Reads one request after another on the calling thread and calls `done` once for each, failures
  // included, before returning. TreeSource::fetch and read_catalogs both depend on that.
  void fetch_all(std::span<const FetchRequest> requests, const FetchDone& done) override {
    for (std::size_t i = 0; i < requests.size(); ++i) done(i, read(requests[i]));
  }

  // The outer optional says whether the source knows about links at all, and a directory does, so
  // failures are always in the inner value.
  std::optional<expected<std::string, FetchError>> link_text(const std::string& path) override {
    const auto full = root_ / path;
    struct stat info {};
    // lstat examines the link itself; stat would follow it and report on the target.
    if (::lstat(full.c_str(), &info) != 0) return unexpected(os_failure("stat", full, errno));
    if (!S_ISLNK(info.st_mode)) return unexpected(FetchError{false, "not a symbolic link"});
    // For a link, st_size is the length of its target. The extra byte keeps the buffer from being
    // empty, which readlink refuses. readlink adds no terminator, so the resize to the returned
    // length below ends the text.
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t length = ::readlink(full.c_str(), target.data(), target.size());
    if (length < 0) return unexpected(os_failure("read link", full, errno));
    target.resize(static_cast<std::size_t>(length));
    return target;
  }

  // Names only, without the directory part. A directory that cannot be opened gives an empty list,
  // which differs from the nullopt of a source that cannot list.
  std::optional<std::vector<std::string>> list_dir(const std::string& path) override {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root_ / path, error), end; !error && it != end;
         it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  const std::string& location() const override { return root_text_; }

 private:
  // The whole file, refused unread when it is longer than the request allows. Only a regular file
  // (or a link to one) is read: it is opened without blocking and its type checked on the open
  // descriptor, so a FIFO planted in the tree cannot hang the reader, not even when it replaces
  // a file between a check and the open; a device is not read either.
  FetchResult read(const FetchRequest& request) const {
    const auto full = root_ / request.path;
    auto file = common::File::open_read_nonblocking(full);
    if (!file) return unexpected(os_failure("open", full, file.error().code));
    struct stat info {};
    if (::fstat(file->fd(), &info) != 0) return unexpected(os_failure("stat", full, errno));
    if (S_ISDIR(info.st_mode)) return unexpected(FetchError{false, "a directory, not a file"});
    if (!S_ISREG(info.st_mode)) {
      return unexpected(FetchError{false, fmt::format("{}, not a regular file", kind_of(info))});
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (request.range) return read_range(file->fd(), full, size, *request.range);
    if (size > request.max_bytes) {
      return unexpected(FetchError{
          false, fmt::format("{} bytes, more than the {} promised", size, request.max_bytes)});
    }
    return read_at(file->fd(), full, 0, size);
  }

  // `range` of the file (positional reads), refused when the file of `size` bytes ends first.
  static FetchResult read_range(int fd, const std::filesystem::path& full, std::uint64_t size,
                                const ByteRange& range) {
    // Subtracting after the first test avoids the overflow that offset + length could have. With
    // size 100, offset 90 and length 20, 20 > 10 is refused. An empty range at the very end passes
    // and gives no bytes.
    if (range.offset > size || range.length > size - range.offset) {
      return unexpected(FetchError{
          false, fmt::format("{} bytes, too short for the {} bytes asked for at offset {}", size,
                             range.length, range.offset)});
    }
    return read_at(fd, full, range.offset, range.length);
  }

  // Up to `length` bytes from `offset` (fewer when the file ends first), by positional reads.
  static FetchResult read_at(int fd, const std::filesystem::path& full, std::uint64_t offset,
                             std::uint64_t length) {
    std::vector<std::uint8_t> bytes(length);
    std::size_t filled = 0;
    // pread may return less than asked, so the loop goes on from `filled`. A call interrupted by a
    // signal is repeated, and 0 means that the file ended early, for instance because it shrank
    // after fstat.
    while (filled < bytes.size()) {
      const ssize_t got = ::pread(fd, bytes.data() + filled, bytes.size() - filled,
                                  static_cast<off_t>(offset + filled));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return unexpected(os_failure("read", full, errno));
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
  }

  std::filesystem::path root_;
  std::string root_text_;
};

}  // namespace

// Works only because fetch_all calls back before it returns: the optional is dereferenced without
// a test.
FetchResult TreeSource::fetch(const FetchRequest& request) {
  std::optional<FetchResult> result;
  fetch_all(std::span(&request, 1), [&](std::size_t, FetchResult r) { result = std::move(r); });
  return std::move(*result);
}

// The default for sources without links: nullopt means "cannot tell", not that the path is no
// link.
std::optional<expected<std::string, FetchError>> TreeSource::link_text(const std::string&) {
  return std::nullopt;
}

std::optional<std::vector<std::string>> TreeSource::list_dir(const std::string&) {
  return std::nullopt;
}

bool is_url(std::string_view source) {
  return source.starts_with("http://") || source.starts_with("https://");
}

// Nothing is opened or checked yet: a directory that does not exist shows up as "missing" at the
// first fetch.
std::unique_ptr<TreeSource> open_directory_source(const std::string& directory) {
  return std::make_unique<DirectorySource>(directory);
}

}  // namespace wendlecrow::manifest
