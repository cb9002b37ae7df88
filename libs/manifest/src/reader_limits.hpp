// Internal: bounds every reader of the package applies to numbers taken from a tree.
#pragma once

#include <cstdint>

namespace wendlecrow::manifest {

// The largest size a reader takes from a manifest, catalog or directory page: no resource comes
// near it, and it is the largest integer every reader holds exactly (a JavaScript number).
inline constexpr std::uint64_t MAX_SIZE = (1ull << 53) - 1;

}  // namespace wendlecrow::manifest
