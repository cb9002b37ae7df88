// The file-system calls of the bake's output stages, in one thin module so that tests can make
// any of them fail at a chosen path and check the exact message the stage reports.
//
// Every file and link of the output tree is put in place so that a reader of a live directory
// (a static host serving it, a sync tool copying it) never sees a torn file or a missing link:
// - a file or link that already holds exactly what is to be written is left untouched (same
//   inode, modification time and permission bits), so a re-bake of unchanged input costs reads,
//   not writes;
// - a new file, where nothing is yet, is written as an unnamed file in its directory and linked
//   under its name when complete;
// - anything else is written under a temporary name in the staging directory of the bake and
//   renamed to its final name when complete (replacing whatever was there in one step).
// Temporary names live only in the staging directory, so that one directory to empty is all a
// later bake needs to clean up after one that was killed (an unnamed file leaves nothing). Both
// were chosen by measurement with 100k small files on ext4 and tmpfs: renames out of one staging
// directory cost less than a temporary name beside the final one, and a new file linked into its
// own directory costs within a tenth of a rename on one thread but, unlike renames between
// directories, which the kernel serialises, lets several threads write at once (the shard stage
// at two threads on tmpfs and ext4 took 5-15% less).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/io_error.hpp"

namespace wendlecrow::tools::fs {

using common::IoError;

// Whether a put left the final path as it was or wrote it.
enum class Outcome { Unchanged, Written };

// Where a file write failed: creating the file or writing its bytes. Stages that name the two
// differently ("create catalog …" / "write catalog …") tell them apart by this.
enum class Step { Create, Write };
struct WriteError {
  Step step;
  IoError error;
};

// Creates `path` and its missing parents (0777 reduced by the umask); an existing directory is
// accepted. A path that exists as something else fails with the error of the attempt. True when
// `path` itself was made by this call, so that it held nothing before.
expected<bool, IoError> create_dir_all(const std::filesystem::path& path);

// What the caller knows of a final path: it may hold an earlier bake's entry, or it is in a
// directory this bake has just made (nothing to compare with; whatever turns up is replaced).
enum class Place { MayBeTaken, InNewDirectory };

// Puts `bytes` at `path` (0666 reduced by the umask) unless a regular file there already holds
// exactly these bytes. A file or link in the way is replaced.
expected<Outcome, WriteError> write_file(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes,
                                         Place place = Place::MayBeTaken);

// Makes `link` a symbolic link whose text is `target` (stored unchanged), unless it already is
// one. A file or link in the way is replaced; a reader sees the old entry or the new link.
expected<Outcome, IoError> symlink(const std::string& target, const std::filesystem::path& link,
                                   Place place = Place::MayBeTaken);

// A file written in pieces that appears under its final name only when `commit` is called.
// Dropped uncommitted, it leaves nothing behind.
class PendingFile {
 public:
  // Opens a new file for reading and writing under a temporary name.
  static expected<PendingFile, IoError> create(const std::filesystem::path& final_path);

  PendingFile(PendingFile&&) noexcept = default;
  PendingFile& operator=(PendingFile&&) noexcept;
  ~PendingFile();

  const common::File& file() const { return file_; }
  // Puts the file under its final name, replacing whatever is there. Closes the pending file.
  expected<void, IoError> commit();

 private:
  PendingFile(common::File file, std::filesystem::path final_path, std::filesystem::path temporary)
      : file_(std::move(file)),
        final_path_(std::move(final_path)),
        temporary_(std::move(temporary)) {}
  void discard();

  common::File file_;
  std::filesystem::path final_path_;
  std::filesystem::path temporary_;  // empty once published or discarded
};

// An anonymous file in memory, for building something (the boot pack) that is compared with
// what the tree holds before it is put there with `write_file`.
expected<common::File, IoError> scratch_file();

// Reads a whole file through an open descriptor, from offset 0.
expected<std::vector<std::uint8_t>, IoError> read_all(const common::File& file);

// The staging directory of the bake in progress: set while a bake holds its output directory,
// unset otherwise (temporary names then go beside the final name).
void set_staging_dir(std::optional<std::filesystem::path> dir);

// Whether new files may be written unnamed and linked in (the default); off, every file goes
// through the staging directory. A test hook; the bake turns it off by itself where unnamed
// files cannot serve.
void allow_unnamed_files(bool allowed);

// Test hook: the next calls of `operation` on a path ending in `path_suffix` fail with `error`.
// CreateFile and WriteFile fail the two steps of `write_file` (and CreateFile a `PendingFile`).
enum class Operation { CreateDir, WriteFile, CreateFile, Symlink };
struct InjectedFault {
  Operation operation;
  std::string path_suffix;
  int error;
};
void inject_fault(std::optional<InjectedFault> fault);

}  // namespace wendlecrow::tools::fs
