// The resources two bakes differ in: added (+), removed (-) and changed (~, same namespace and id,
// other content). Both resource lists are in bundle order, so one merge walk finds every
// difference, in bundle order. `diff` lists them; `report` sums them up.
#pragma once

#include <algorithm>
#include <tuple>

#include "wendlecrow/manifest/tree.hpp"

namespace wendlecrow::tools {

struct ResourceChange {
  char mark = '~';                                       // '+', '-' or '~'
  const manifest::TreeResource* old_resource = nullptr;  // absent for '+'
  const manifest::TreeResource* new_resource = nullptr;  // absent for '-'

  // The resource the change is listed under: the new one, or the old one when it was removed.
  const manifest::TreeResource& resource() const {
    return new_resource != nullptr ? *new_resource : *old_resource;
  }
};

// Same size and digest; digests of different lengths (versions 1 and 2) compare on the shorter.
inline bool same_content(const manifest::TreeResource& a, const manifest::TreeResource& b) {
  const std::size_t length = std::min(a.digest.size(), b.digest.size());
  return a.size == b.size && a.digest.compare(0, length, b.digest, 0, length) == 0;
}

// Calls `visit(const ResourceChange&)` for every difference, in bundle order.
template <class Visit>
void for_each_change(const manifest::BakedTree& old_tree, const manifest::BakedTree& new_tree,
                     Visit&& visit) {
  auto a = old_tree.resources.begin(), b = new_tree.resources.begin();
  const auto a_end = old_tree.resources.end(), b_end = new_tree.resources.end();
  const auto key = [](const manifest::TreeResource& r) {
    return std::tie(r.namespace_, r.file_id);
  };
  while (a != a_end || b != b_end) {
    if (b == b_end || (a != a_end && key(*a) < key(*b))) {
      visit(ResourceChange{'-', &*a++, nullptr});
    } else if (a == a_end || key(*b) < key(*a)) {
      visit(ResourceChange{'+', nullptr, &*b++});
    } else {
      if (!same_content(*a, *b)) visit(ResourceChange{'~', &*a, &*b});
      ++a, ++b;
    }
  }
}

}  // namespace wendlecrow::tools
