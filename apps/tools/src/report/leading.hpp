// The first `limit` of a stream of items in an order of their own, kept without holding more than
// `limit` of them: the page lists a bounded number of resources and changes whatever the size of
// the trees.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace wendlecrow::tools::report {

// `Before` is a strict weak order, default-constructible; items it does not order apart are kept
// by chance, so callers give it a tie-break.
template <class T, class Before>
class Leading {
 public:
  explicit Leading(std::size_t limit) : limit_(limit) {}

  // A heap under `before`: its top is the last item kept, the first to go.
  void offer(T item) {
    if (limit_ == 0) return;
    if (heap_.size() == limit_) {
      if (!Before()(item, heap_.front())) return;
      std::pop_heap(heap_.begin(), heap_.end(), Before());
      heap_.back() = std::move(item);
    } else {
      heap_.push_back(std::move(item));
    }
    std::push_heap(heap_.begin(), heap_.end(), Before());
  }

  std::vector<T> sorted() && {
    std::sort(heap_.begin(), heap_.end(), Before());
    return std::move(heap_);
  }

 private:
  std::size_t limit_;
  std::vector<T> heap_;
};

}  // namespace wendlecrow::tools::report
