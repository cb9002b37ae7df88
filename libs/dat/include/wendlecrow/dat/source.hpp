// ResourceSource: how decoders and the model walk fetch a resource's bytes by (namespace, id)
// without knowing where they come from. Static dispatch: users are templates over the concept.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <vector>

#include "wendlecrow/dat/error.hpp"

namespace wendlecrow::dat {

// A borrowed namespace label and a file id.
struct ResourceKey {
  std::string_view namespace_;
  std::uint32_t file_id = 0;
};

// `get_file_by_key` returns a fresh, caller-owned copy of the resource's complete bytes, an empty
// vector for an empty resource, or an error for a missing one. It never modifies the source.
template <class S>
concept ResourceSource = requires(const S& source, ResourceKey key) {
  { source.get_file_by_key(key) } -> std::same_as<expected<std::vector<std::uint8_t>, DatError>>;
};

}  // namespace wendlecrow::dat
