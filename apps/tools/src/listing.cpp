/*
 * Looks up listed objects by key through an index of pointers into objects_, so that vector must
 * not change once the index is built.
 */
#include "wendlecrow/tools/listing.hpp"

namespace wendlecrow::tools {

Listing::Listing(std::vector<net::ListedObject> objects) : objects_(std::move(objects)) {
  by_path_.reserve(objects_.size());
  for (const net::ListedObject& object : objects_) by_path_.emplace(object.key, &object);
}

const net::ListedObject* Listing::find(std::string_view path) const {
  const auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

}  // namespace wendlecrow::tools
