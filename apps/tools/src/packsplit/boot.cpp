#include "wendlecrow/tools/packsplit/boot.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

ToolError wca_write_error(const std::filesystem::path& path, const dat::DatError& error) {
  return tool_error::WcaWrite{path, error.message()};
}

// The archive writer gets its own descriptor of the scratch file: finishing the archive closes
// it, while the scratch file stays open to be read back.
expected<dat::WcaStreamWriter, dat::DatError> start_writer(const common::File& scratch) {
  const int fd = ::fcntl(scratch.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return unexpected(dat::DatError(common::IoError::last_os_error()));
  return dat::WcaStreamWriter::start(common::File(fd));
}

}  // namespace

dat::KeepSet compute_boot_keep_set(const ResourceBundle& bundle, std::uint32_t landblock) {
  return area_keep_set(BundleSource(bundle.files), landblock);
}

expected<manifest::BootPack, ToolError> write_boot_pack(const ResourceBundle& bundle,
                                                        const dat::KeepSet& keep,
                                                        OutputTree& tree) {
  const std::filesystem::path path = tree.path(manifest::BOOT_PACK_PATH);
  progress::stage("writing boot pack");
  // The archive is built in a scratch file outside the tree (no directory changes when nothing
  // does), then put in place like any other file: atomically, and not at all when the boot.wca
  // already there holds the same bytes.
  auto scratch = common::File::memory("packsplit-scratch");
  if (!scratch) return unexpected(wca_write_error(path, dat::DatError(scratch.error())));
  auto writer = start_writer(*scratch);
  if (!writer) return unexpected(wca_write_error(path, writer.error()));
  manifest::BootPack boot_pack;
  for (const auto& [key, bytes] : bundle.files) {
    if (!dat::keep_contains(keep, key.namespace_, key.file_id)) continue;
    if (auto added = writer->add(key.namespace_, key.file_id, 0, bytes); !added) {
      return unexpected(wca_write_error(path, added.error()));
    }
    boot_pack.covers.push_back(manifest::format_shard_key(key.namespace_, key.file_id));
  }
  if (auto finished = writer->finish(); !finished) {
    return unexpected(wca_write_error(path, finished.error()));
  }
  auto stored = scratch->read_all();
  if (!stored) return io_failure("re-read boot pack", path, stored.error());
  if (auto put = tree.write_file(path, *stored); !put) {
    return unexpected(wca_write_error(path, dat::DatError(put.error().error)));
  }
  boot_pack.url = manifest::BOOT_PACK_PATH;
  boot_pack.size = stored->size();
  boot_pack.sha256 = manifest::sha256_hex(*stored);
  return boot_pack;
}

}  // namespace wendlecrow::tools
