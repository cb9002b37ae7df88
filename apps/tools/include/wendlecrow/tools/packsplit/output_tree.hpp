// The output tree of a bake: the directory it writes, the staging directory for temporary names,
// and what the file system allows. Every file, link and directory of the tree is put in place
// through this object, so that a reader of a live directory (a static host serving it, a sync
// tool copying it) never sees a torn file or a missing link:
// - a file or link that already holds exactly what is to be written is left untouched (same
//   inode, modification time and permission bits), so a re-bake of unchanged input costs reads,
//   not writes;
// - a new file, where nothing is yet, is written as an unnamed file in its directory and linked
//   under its name when complete;
// - anything else is written under a temporary name in the staging directory and renamed to its
//   final name when complete (replacing whatever was there in one step).
// Temporary names live only in the staging directory, so that one directory to empty is all a
// later bake needs to clean up after one that was killed (an unnamed file leaves nothing). Both
// were chosen by measurement with 100k small files on ext4 and tmpfs: renames out of one staging
// directory cost less than a temporary name beside the final one, and a new file linked into its
// own directory costs within a tenth of a rename on one thread but, unlike renames between
// directories, which the kernel serialises, lets several threads write at once (the shard stage
// at two threads on tmpfs and ext4 took 5-15% less).
//
// The operations are safe to call from several threads at once. Tests make any of them fail at a
// chosen path by overriding `fault`, and check the exact message the stage reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/io_error.hpp"
#include "wendlecrow/tools/error.hpp"

namespace wendlecrow::tools {

class Staging;
class UnnamedFiles;

// Whether a put left the final path as it was or wrote it.
enum class Outcome { Unchanged, Written };

// Where a file write failed: creating the file or writing its bytes. Stages that name the two
// differently ("create catalog …" / "write catalog …") tell them apart by this.
enum class Step { Create, Write };
struct WriteError {
  Step step;
  common::IoError error;
};

// What the caller knows of a final path: it may hold an earlier bake's entry, or it is in a
// directory this bake has just made (nothing to compare with; whatever turns up is replaced).
enum class Place { MayBeTaken, InNewDirectory };

inline Place place_in(bool new_directory) {
  return new_directory ? Place::InNewDirectory : Place::MayBeTaken;
}

// Creates `path` and its missing parents (0777 reduced by the umask); an existing directory is
// accepted. A path that exists as something else fails with the error of the attempt. True when
// `path` itself was made by this call, so that it held nothing before.
expected<bool, common::IoError> create_dirs(const std::filesystem::path& path);

class OutputTree {
 public:
  // The calls a test can make fail. CreateFile and WriteFile are the two steps of `write_file`.
  enum class Operation { CreateDir, WriteFile, CreateFile, Symlink };

  // `staging`: the directory for temporary names, made before the first file is put in place;
  // without one, temporary names go beside the final name.
  explicit OutputTree(std::filesystem::path root,
                      std::optional<std::filesystem::path> staging = std::nullopt);
  virtual ~OutputTree();
  OutputTree(const OutputTree&) = delete;
  OutputTree& operator=(const OutputTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // `relative` (a '/'-separated path of the tree's layout) inside the tree.
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  // `create_dirs`, inside the tree.
  expected<bool, common::IoError> create_dir_all(const std::filesystem::path& dir);

  // Puts `bytes` at `path` (0666 reduced by the umask) unless a regular file there already holds
  // exactly these bytes. A file or link in the way is replaced.
  expected<Outcome, WriteError> write_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes,
                                           Place place = Place::MayBeTaken);

  // Makes `link` a symbolic link whose text is `target` (stored unchanged), unless it already is
  // one. A file or link in the way is replaced; a reader sees the old entry or the new link.
  expected<Outcome, common::IoError> symlink(const std::string& target,
                                             const std::filesystem::path& link,
                                             Place place = Place::MayBeTaken);

  // Whether new files may be written unnamed and linked in (the default); off, every file goes
  // through the staging directory. The tree turns it off by itself where unnamed files cannot
  // serve.
  void allow_unnamed_files(bool allowed);

 protected:
  // The seam for tests: a failure to report instead of making the call.
  virtual std::optional<common::IoError> fault(Operation, const std::filesystem::path&) const {
    return std::nullopt;
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<Staging> staging_;
  std::unique_ptr<UnnamedFiles> unnamed_;
};

// `tree.write_file`, with a failure reported by the step that failed: "create {what} {path}: …"
// or "write {what} {path}: …" (e.g. `create pack "out/packs/….pack": No space left on device`).
expected<Outcome, ToolError> write_tree_file(OutputTree& tree, const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes,
                                             std::string_view what,
                                             Place place = Place::MayBeTaken);

}  // namespace wendlecrow::tools
