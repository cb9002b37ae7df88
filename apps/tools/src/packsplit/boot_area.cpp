/*
 * Lists a landblock and its neighbours on a 256 by 256 grid, without wrapping at the edges.
 */
#include "wendlecrow/tools/packsplit/boot_area.hpp"

namespace wendlecrow::tools {

std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t landblock) {
  const int x = static_cast<int>((landblock >> 8) & 0xFF);
  const int y = static_cast<int>(landblock & 0xFF);
  std::vector<std::uint32_t> cells;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const int nx = x + dx, ny = y + dy;
      // At corner 0x0000 only 0x0000, 0x0001, 0x0100 and 0x0101 remain.
      if (nx < 0 || nx > 255 || ny < 0 || ny > 255) continue;
      cells.push_back(static_cast<std::uint32_t>((nx << 8) | ny));
    }
  }
  return cells;
}

}  // namespace wendlecrow::tools
