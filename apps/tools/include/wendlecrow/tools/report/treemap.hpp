// Squarified treemap layout: a rectangle split into one rectangle per value, areas proportional
// to the values, rows chosen so that the rectangles stay close to squares. Deterministic: the
// same values give the same rectangles.
#pragma once

#include <cstdint>
#include <vector>

namespace wendlecrow::tools::report {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

// One rectangle per value, in the order of `values`, which must be sorted largest first. Zero
// values get empty rectangles.
std::vector<Rect> squarify(const std::vector<std::uint64_t>& values, Rect area);

}  // namespace wendlecrow::tools::report
