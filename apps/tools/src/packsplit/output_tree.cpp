/*
 * Puts directories, files and links into an output tree, leaving alone what already holds the
 * right content. The caller's `Place` says whether a path may be taken: if so, it is inspected
 * first, otherwise it is treated as free. New files try the unnamed-file route and fall back to
 * staging, while occupied paths are replaced through a staged rename. `fault` is asked before an
 * operation, and an error it yields is returned in place of doing the work.
 */
#include "wendlecrow/tools/packsplit/output_tree.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "staging.hpp"
#include "unnamed_files.hpp"
#include "wendlecrow/common/file.hpp"

namespace wendlecrow::tools {
namespace {

using common::IoError;

// One mkdir; an existing directory counts as success. True when the directory was made.
expected<bool, IoError> make_one_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  // Saved at once, since the directory check below may overwrite `errno`.
  const int error = errno;
  if (directory_exists(path)) return false;
  return unexpected(IoError::from_errno(error));
}

}  // namespace

// Tries the full path first and climbs only when a parent is missing. With only `a` present,
// `a/b/c` fails with ENOENT, the recursion makes `a/b`, then `c` is made. The result speaks of the
// last directory alone: false means it was already there, or that the path was empty.
expected<bool, IoError> create_dirs(const std::filesystem::path& path) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  const int error = errno;
  if (error != ENOENT) {
    if (directory_exists(path)) return false;
    return unexpected(IoError::from_errno(error));
  }
  const std::filesystem::path parent = path.parent_path();
  // Ends the climb at a single relative name or at the root, which is its own parent.
  if (parent.empty() || parent == path) return unexpected(IoError::from_errno(error));
  RETURN_IF_ERROR(create_dirs(parent));
  // Someone else may have made the directory since the first attempt; this call accepts that and
  // returns false.
  return make_one_dir(path);
}

namespace {

// What a final path holds, against the bytes to be put there.
enum class Found { Nothing, Same, Other };

// Nothing, a regular file holding exactly `bytes` (same size, then the same bytes, compared
// piece by piece), or anything else. Anything unreadable counts as other and is rewritten.
Found what_is_at(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // `lstat` does not follow links, so a symlink to a file with these very bytes still counts as
  // other.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Found::Nothing : Found::Other;
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != bytes.size()) {
    return Found::Other;
  }
  auto file = common::File::open_read(path);
  if (!file) return Found::Other;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // Never larger than the content: 2.5 MiB is compared as 1, 1 and 0.5 MiB. Empty content gives an
  // empty buffer, but then the loop, which would not advance, is not entered.
  std::vector<std::uint8_t> piece(std::min(kPiece, bytes.size()));
  for (std::size_t at = 0; at < bytes.size(); at += piece.size()) {
    const std::size_t size = std::min(piece.size(), bytes.size() - at);
    if (!file->read_exact_at(std::span(piece).first(size), at)) return Found::Other;
    if (std::memcmp(piece.data(), bytes.data() + at, size) != 0) return Found::Other;
  }
  return Found::Same;
}

// `readlink` cuts long text silently and adds no terminator. A completely filled buffer may be a
// cut one and counts as a mismatch, so a target of 256 bytes or more never matches and its link is
// replaced.
bool link_text_is(const std::filesystem::path& link, std::string_view target) {
  std::array<char, 256> text{};
  const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
  return length >= 0 && static_cast<std::size_t>(length) < text.size() &&
         std::string_view(text.data(), static_cast<std::size_t>(length)) == target;
}

}  // namespace

OutputTree::OutputTree(std::filesystem::path root, std::optional<std::filesystem::path> staging)
    : root_(std::move(root)),
      staging_(std::make_unique<Staging>(std::move(staging))),
      unnamed_(std::make_unique<UnnamedFiles>()) {}

// Defined here because destroying the `unique_ptr` members needs the full types of `Staging` and
// `UnnamedFiles`.
OutputTree::~OutputTree() = default;

void OutputTree::allow_unnamed_files(bool allowed) { unnamed_->allow(allowed); }

expected<bool, IoError> OutputTree::create_dir_all(const std::filesystem::path& dir) {
  if (auto failed = fault(Operation::CreateDir, dir)) return unexpected(*failed);
  return create_dirs(dir);
}

expected<Outcome, WriteError> OutputTree::write_file(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     Place place) {
  if (auto failed = fault(Operation::WriteFile, path)) {
    return unexpected(WriteError{Step::Write, *failed});
  }
  const Found found = place == Place::MayBeTaken ? what_is_at(path, bytes) : Found::Nothing;
  if (found == Found::Same) return Outcome::Unchanged;
  // Asked only once a write is known to be needed; an unchanged file returns before this point.
  if (auto failed = fault(Operation::CreateFile, path)) {
    return unexpected(WriteError{Step::Create, *failed});
  }
  // Only a path taken to be free goes to `write_new`. Any answer but `Linked::Yes` falls through
  // to the rename below, as does a path holding other content.
  if (found == Found::Nothing) {
    // Done ahead of the unnamed attempt, so a staging directory that cannot be made fails the
    // write as a create step by either route.
    if (auto made = staging_->ensure_made(); !made) {
      return unexpected(WriteError{Step::Create, made.error()});
    }
    auto linked = unnamed_->write_new(path, bytes);
    if (!linked) return unexpected(WriteError{Step::Write, linked.error()});
    if (*linked == UnnamedFiles::Linked::Yes) return Outcome::Written;
  }
  if (auto written = staging_->write_and_rename(path, bytes); !written) {
    const auto& [failed, error] = written.error();
    return unexpected(
        WriteError{failed == Staging::Failed::Write ? Step::Write : Step::Create, error});
  }
  return Outcome::Written;
}

expected<Outcome, IoError> OutputTree::symlink(const std::string& target,
                                               const std::filesystem::path& link, Place place) {
  if (auto failed = fault(Operation::Symlink, link)) return unexpected(*failed);
  // Where a link is likely, reading it first makes an unchanged link cost one call; in a new
  // directory, making the link is the only call.
  const bool may_be_taken = place == Place::MayBeTaken;
  if (may_be_taken && link_text_is(link, target)) return Outcome::Unchanged;
  if (::symlink(target.c_str(), link.c_str()) == 0) return Outcome::Written;
  if (errno != EEXIST) return unexpected(IoError::last_os_error());
  // The path was expected to be free but is taken, so its text is read now. In the other case it
  // was read above and found to differ.
  if (!may_be_taken && link_text_is(link, target)) return Outcome::Unchanged;
  if (auto placed = staging_->symlink_and_rename(target, link); !placed) {
    // A directory in the way cannot be replaced by a link: report it as the link call does.
    const int code = placed.error().code;
    const bool directory = code == EISDIR || code == ENOTEMPTY || code == EEXIST;
    return unexpected(directory ? IoError::from_errno(EEXIST) : placed.error());
  }
  return Outcome::Written;
}

// Adds the failed step to the message: with `what` as "catalog", the text starts "create catalog"
// or "write catalog".
expected<Outcome, ToolError> write_tree_file(OutputTree& tree, const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes,
                                             std::string_view what, Place place) {
  auto written = tree.write_file(path, bytes, place);
  if (!written) {
    const std::string_view step = written.error().step == Step::Create ? "create" : "write";
    return io_failure(fmt::format("{} {}", step, what), path, written.error().error);
  }
  return *written;
}

}  // namespace wendlecrow::tools
