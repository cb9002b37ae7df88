#include "wendlecrow/tools/packsplit/boot.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <array>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/dat/landblock.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

// Portal resources every client needs before anything else.
constexpr std::array<std::uint32_t, 6> kFixedPortalIds = {
    0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018, 0x4D4F544B,
};

constexpr std::uint32_t cell_id(std::uint32_t landblock, std::uint32_t low) {
  return (landblock << 16) | low;
}
constexpr std::uint32_t kLandblockRecords = 0xFFFF;
constexpr std::uint32_t kLandblockInfo = 0xFFFE;

void walk_landblock_models(const ResourceBundle& bundle, std::uint32_t landblock,
                           dat::KeepSet& keep) {
  const auto found =
      bundle.files.find(BundleKeyView{CELL_NAMESPACE, cell_id(landblock, kLandblockInfo)});
  if (found == bundle.files.end()) return;
  auto info = dat::LandblockInfo::unpack(found->second);
  if (!info) return;  // an undecodable landblock only makes the boot pack smaller
  const BundleSource source(bundle.files);
  for (const auto& object : info->objects) dat::walk_model(source, object.id, keep, 0);
  for (const auto& building : info->buildings) dat::walk_model(source, building.model_id, keep, 0);
}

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

std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t landblock) {
  const int x = static_cast<int>((landblock >> 8) & 0xFF);
  const int y = static_cast<int>(landblock & 0xFF);
  std::vector<std::uint32_t> cells;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const int nx = x + dx, ny = y + dy;
      if (nx < 0 || nx > 255 || ny < 0 || ny > 255) continue;
      cells.push_back(static_cast<std::uint32_t>((nx << 8) | ny));
    }
  }
  return cells;
}

dat::KeepSet compute_boot_keep_set(const ResourceBundle& bundle, std::uint32_t landblock) {
  dat::KeepSet keep;
  for (const std::uint32_t id : kFixedPortalIds) dat::keep_insert(keep, PORTAL_NAMESPACE, id);
  for (const std::uint32_t cell : spawn_neighborhood_cells(landblock)) {
    dat::keep_insert(keep, CELL_NAMESPACE, cell_id(cell, kLandblockRecords));
    dat::keep_insert(keep, CELL_NAMESPACE, cell_id(cell, kLandblockInfo));
  }
  for (const std::uint32_t cell : spawn_neighborhood_cells(landblock)) {
    walk_landblock_models(bundle, cell, keep);
  }
  return keep;
}

expected<manifest::BootPack, ToolError> write_boot_pack(const ResourceBundle& bundle,
                                                        std::uint32_t landblock, OutputTree& tree) {
  const std::filesystem::path path = tree.path(manifest::BOOT_PACK_PATH);
  progress::stage("writing boot pack");
  // The archive is built in a scratch file outside the tree (no directory changes when nothing
  // does), then put in place like any other file: atomically, and not at all when the boot.wca
  // already there holds the same bytes.
  auto scratch = common::File::memory("packsplit-scratch");
  if (!scratch) return unexpected(wca_write_error(path, dat::DatError(scratch.error())));
  auto writer = start_writer(*scratch);
  if (!writer) return unexpected(wca_write_error(path, writer.error()));
  const dat::KeepSet keep = compute_boot_keep_set(bundle, landblock);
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
