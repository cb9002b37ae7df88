// DEST's objects under a publish's prefix, as a plan asks for them: by path relative to the
// prefix, once for every path of a release (hundreds of thousands of lookups).
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wendlecrow/net/s3_client.hpp"

namespace wendlecrow::tools {

class Listing {
 public:
  Listing() = default;
  // `objects` with their keys relative to the prefix, each key once (as a store lists them).
  explicit Listing(std::vector<net::ListedObject> objects);

  // The index points into the objects' keys, which a move keeps in place and a copy would not.
  Listing(Listing&&) noexcept = default;
  Listing& operator=(Listing&&) noexcept = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  const net::ListedObject* find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  // In the order given.
  std::span<const net::ListedObject> objects() const { return objects_; }

 private:
  std::vector<net::ListedObject> objects_;
  std::unordered_map<std::string_view, const net::ListedObject*> by_path_;
};

}  // namespace wendlecrow::tools
