// New files written unnamed (O_TMPFILE) in their final directory and linked under their name
// when complete. That needs no lock but the directory's own: many threads can put files into
// different directories at once, where renames out of one staging directory would take turns.
//
// Unnamed files are used until one shows that they cannot serve here: the file system makes
// none, they cannot be linked (no /proc), or the kernel does not apply the umask to them (older
// kernels on file systems without ACLs). From then on this object declines every file, so that
// none is written twice.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <span>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/io_error.hpp"

namespace wendlecrow::tools {

class UnnamedFiles {
 public:
  enum class Linked { Yes, NotHere };

  // NotHere when unnamed files cannot serve, or this one could not be made or linked (the name
  // turned out to be taken, the directory refused, ...): the caller then goes through the
  // staging directory, which replaces what is there or reports the error as it always has. An
  // error is a failure to write the bytes.
  expected<Linked, common::IoError> write_new(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes);

  void allow(bool allowed) { allowed_.store(allowed, std::memory_order_relaxed); }

 private:
  bool mode_is_right(int fd);
  bool link(int fd, const std::filesystem::path& path);

  std::atomic<bool> allowed_{true};
  std::atomic<bool> mode_checked_{false};
  // Whether linking an open unnamed file by its descriptor alone is allowed to this process
  // (newer kernels allow it to the opener; older ones only through /proc).
  std::atomic<bool> link_by_descriptor_{true};
};

}  // namespace wendlecrow::tools
