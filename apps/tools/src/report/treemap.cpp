// Squarified layout: rows are filled along the shorter side of what is left while adding a value
// does not make the row's worst aspect ratio worse; then the row is laid down and the rest of the
// rectangle is split the same way.
#include "wendlecrow/tools/report/treemap.hpp"

#include <algorithm>
#include <numeric>

namespace wendlecrow::tools::report {
namespace {

// The worst aspect ratio of a row of areas `sum` in total (largest `most`, smallest `least`)
// laid along a side of length `side`.
double worst_ratio(double sum, double most, double least, double side) {
  const double side2 = side * side, sum2 = sum * sum;
  return std::max(side2 * most / sum2, sum2 / (side2 * least));
}

// Lays areas [first, last) as one row along the shorter side of `rest`, and takes it off `rest`.
void lay_row(const std::vector<double>& areas, std::size_t first, std::size_t last, Rect& rest,
             std::vector<Rect>& out) {
  const double sum = std::accumulate(areas.begin() + first, areas.begin() + last, 0.0);
  if (rest.w >= rest.h) {  // a column at the left
    const double width = rest.h > 0 ? sum / rest.h : 0;
    double y = rest.y;
    for (std::size_t i = first; i < last; ++i) {
      const double height = width > 0 ? areas[i] / width : 0;
      out[i] = {rest.x, y, width, height};
      y += height;
    }
    rest.x += width;
    rest.w = std::max(0.0, rest.w - width);
  } else {  // a row at the top
    const double height = rest.w > 0 ? sum / rest.w : 0;
    double x = rest.x;
    for (std::size_t i = first; i < last; ++i) {
      const double width = height > 0 ? areas[i] / height : 0;
      out[i] = {x, rest.y, width, height};
      x += width;
    }
    rest.y += height;
    rest.h = std::max(0.0, rest.h - height);
  }
}

}  // namespace

std::vector<Rect> squarify(const std::vector<std::uint64_t>& values, Rect area) {
  std::vector<Rect> out(values.size(), Rect{area.x, area.y, 0, 0});
  const double total = std::accumulate(
      values.begin(), values.end(), 0.0,
      [](double sum, std::uint64_t value) { return sum + static_cast<double>(value); });
  if (total <= 0 || area.w <= 0 || area.h <= 0) return out;
  std::vector<double> areas;
  for (const std::uint64_t value : values) {
    areas.push_back(static_cast<double>(value) * area.w * area.h / total);
  }
  const std::size_t count =
      std::find(values.begin(), values.end(), std::uint64_t{0}) - values.begin();
  Rect rest = area;
  std::size_t first = 0;
  while (first < count) {
    const double side = std::min(rest.w, rest.h);
    std::size_t last = first + 1;
    double sum = areas[first];
    double worst = worst_ratio(sum, areas[first], areas[first], side);
    while (last < count) {
      const double next = worst_ratio(sum + areas[last], areas[first], areas[last], side);
      if (next > worst) break;
      worst = next;
      sum += areas[last++];
    }
    lay_row(areas, first, last, rest, out);
    first = last;
  }
  return out;
}

}  // namespace wendlecrow::tools::report
