// Internal: the results of the package's readers, whose errors are message text that callers
// put their context in front of.
#pragma once

#include <string>

#include "wendlecrow/common/expected.hpp"

namespace wendlecrow::manifest {

template <class T>
using Result = expected<T, std::string>;
using Error = unexpected<std::string>;

}  // namespace wendlecrow::manifest
