// The model dependency walk: from one model id, collect into the keep set the keys of everything
// the model is drawn with — setup parts, a graphics object's surfaces, their surface textures,
// one texture per surface texture, and the palettes those name. All keys are `eor/portal`.
//
// Nothing fails out of the walk: a missing or undecodable resource only ends that branch.
// Every key is inserted before its resource is fetched, so each resource is fetched and decoded
// at most once per keep set, and missing ids still end up collected.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "wendlecrow/dat/file_type/setup_model.hpp"
#include "wendlecrow/dat/file_type/surface.hpp"
#include "wendlecrow/dat/file_type/surface_texture.hpp"
#include "wendlecrow/dat/file_type/texture.hpp"
#include "wendlecrow/dat/source.hpp"

namespace wendlecrow::dat {

// The keep set: (namespace label, file id) keys, looked up without building an owned key.
struct KeepKey {
  std::string namespace_{};
  std::uint32_t file_id = 0;
  bool operator==(const KeepKey&) const = default;
};

struct KeepKeyView {
  std::string_view namespace_{};
  std::uint32_t file_id = 0;
};

struct KeepKeyHash {
  using is_transparent = void;
  std::size_t operator()(const KeepKey& key) const;
  std::size_t operator()(const KeepKeyView& key) const;
};

struct KeepKeyEqual {
  using is_transparent = void;
  bool operator()(const KeepKey& a, const KeepKey& b) const;
  bool operator()(const KeepKey& a, const KeepKeyView& b) const;
  bool operator()(const KeepKeyView& a, const KeepKey& b) const;
  bool operator()(const KeepKeyView& a, const KeepKeyView& b) const;
};

using KeepSet = std::unordered_set<KeepKey, KeepKeyHash, KeepKeyEqual>;

// Inserts (namespace, id); true when it was not there before.
bool keep_insert(KeepSet& keep, std::string_view namespace_label, std::uint32_t file_id);

// A keep set that also remembers the order in which keys were first inserted: the order of the
// walk, which lays resources out in the order a client meets them.
struct OrderedKeepSet {
  KeepSet set;
  std::vector<KeepKey> order;
};
bool keep_insert(OrderedKeepSet& keep, std::string_view namespace_label, std::uint32_t file_id);
// Membership test without allocating.
bool keep_contains(const KeepSet& keep, std::string_view namespace_label, std::uint32_t file_id);

// The namespace of every resource the walk touches.
inline constexpr std::string_view WALK_NAMESPACE = "eor/portal";
// Setup nesting handled: depths 0 to MAX_WALK_DEPTH do work, deeper calls return at once.
inline constexpr std::uint32_t MAX_WALK_DEPTH = 4;

// Resource kinds by the top byte of a file id.
inline constexpr std::uint32_t GFX_OBJ_KIND = 0x01;
inline constexpr std::uint32_t SETUP_MODEL_KIND = 0x02;

// The surface ids of a graphics object: a packed count at offset 8 (1, 2 or 4 bytes) followed by
// that many u32 ids. Absent when the bytes end before the count or the full list.
std::optional<std::vector<std::uint32_t>> read_gfx_obj_surfaces(
    std::span<const std::uint8_t> bytes);

namespace detail {

// Claims `id` in the keep set and fetches it. Absent when it was already kept (never fetched
// again) or the fetch failed (the id stays kept).
template <ResourceSource S, class Keep>
std::optional<std::vector<std::uint8_t>> claim_and_fetch(const S& source, std::uint32_t id,
                                                         Keep& keep) {
  if (!keep_insert(keep, WALK_NAMESPACE, id)) return std::nullopt;
  auto bytes = source.get_file_by_key(ResourceKey{WALK_NAMESPACE, id});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A texture and the default palette it names (collected, never fetched).
template <ResourceSource S, class Keep>
void walk_texture(const S& source, std::uint32_t id, Keep& keep) {
  auto bytes = claim_and_fetch(source, id, keep);
  if (!bytes) return;
  auto texture = Texture::unpack(*bytes);
  if (!texture || !texture->default_palette_id) return;
  keep_insert(keep, WALK_NAMESPACE, *texture->default_palette_id);
}

// A surface texture and the last of its textures; the earlier ones are not followed.
template <ResourceSource S, class Keep>
void walk_surface_texture(const S& source, std::uint32_t id, Keep& keep) {
  auto bytes = claim_and_fetch(source, id, keep);
  if (!bytes) return;
  auto surface_texture = SurfaceTexture::unpack(*bytes);
  if (!surface_texture || surface_texture->textures.empty()) return;
  walk_texture(source, surface_texture->textures.back(), keep);
}

// A surface; a textured one adds its palette (even when its surface texture is already kept)
// and its surface texture.
template <ResourceSource S, class Keep>
void walk_surface(const S& source, std::uint32_t id, Keep& keep) {
  auto bytes = claim_and_fetch(source, id, keep);
  if (!bytes) return;
  auto surface = Surface::unpack(*bytes);
  if (!surface || !surface->texture_refs) return;
  const TextureRefs& refs = *surface->texture_refs;
  if (refs.orig_palette_id != 0) keep_insert(keep, WALK_NAMESPACE, refs.orig_palette_id);
  walk_surface_texture(source, refs.orig_texture_id, keep);
}

}  // namespace detail

// Collects `id` and what it depends on into `keep`. `depth` counts setup nesting (callers pass
// 0); the parts of a setup are walked one level deeper, and a call deeper than MAX_WALK_DEPTH
// adds nothing, which bounds the recursion.
// `keep` is a KeepSet or an OrderedKeepSet.
template <ResourceSource S, class Keep>
void walk_model(const S& source, std::uint32_t id, Keep& keep, std::uint32_t depth) {
  if (depth > MAX_WALK_DEPTH) return;
  const std::uint32_t kind = id >> 24;
  if (kind != SETUP_MODEL_KIND && kind != GFX_OBJ_KIND) {
    // Other kinds are collected only; their bytes would not be looked at.
    keep_insert(keep, WALK_NAMESPACE, id);
    return;
  }
  auto bytes = detail::claim_and_fetch(source, id, keep);
  if (!bytes) return;
  if (kind == SETUP_MODEL_KIND) {
    auto setup = SetupModel::unpack(*bytes);
    if (!setup) return;
    for (std::uint32_t part : setup->part_ids) walk_model(source, part, keep, depth + 1);
    return;
  }
  auto surfaces = read_gfx_obj_surfaces(*bytes);
  if (!surfaces) return;
  for (std::uint32_t surface : *surfaces) detail::walk_surface(source, surface, keep);
}

}  // namespace wendlecrow::dat
