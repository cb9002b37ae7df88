#include "wendlecrow/dat/walk.hpp"

#include <functional>

#include "wendlecrow/common/byte_order.hpp"

namespace wendlecrow::dat {
namespace {

std::size_t hash_key(std::string_view namespace_label, std::uint32_t file_id) {
  const std::size_t text = std::hash<std::string_view>{}(namespace_label);
  const std::size_t id = std::hash<std::uint64_t>{}(file_id);
  // Boost-style combine: keys differing only in the id must not collide.
  return text ^ (id + 0x9E3779B97F4A7C15ULL + (text << 6) + (text >> 2));
}

KeepKeyView view_of(const KeepKey& key) { return {key.namespace_, key.file_id}; }

bool same(const KeepKeyView& a, const KeepKeyView& b) {
  return a.file_id == b.file_id && a.namespace_ == b.namespace_;
}

// Where the surface count and the ids after it sit in a graphics object.
struct PackedCount {
  std::uint32_t count = 0;
  std::size_t list_start = 0;
};

constexpr std::size_t COUNT_OFFSET = 8;

// The packed count at offset 8: one byte below 0x80; two bytes (high 6 bits first, then the low
// byte) below 0xC0; otherwise four bytes, the last two a little-endian u16 of the low 16 bits.
std::optional<PackedCount> read_packed_count(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= COUNT_OFFSET) return std::nullopt;
  const std::uint32_t b = bytes[COUNT_OFFSET];
  if (b < 0x80) return PackedCount{b, COUNT_OFFSET + 1};
  if ((b & 0x40) == 0) {
    if (bytes.size() < COUNT_OFFSET + 2) return std::nullopt;
    return PackedCount{((b & 0x3F) << 8) | bytes[COUNT_OFFSET + 1], COUNT_OFFSET + 2};
  }
  if (bytes.size() < COUNT_OFFSET + 4) return std::nullopt;
  const std::uint32_t low = common::load_le<std::uint16_t>(bytes.data() + COUNT_OFFSET + 2);
  return PackedCount{((b & 0x3F) << 24) | (std::uint32_t{bytes[COUNT_OFFSET + 1]} << 16) | low,
                     COUNT_OFFSET + 4};
}

}  // namespace

std::size_t KeepKeyHash::operator()(const KeepKey& key) const {
  return hash_key(key.namespace_, key.file_id);
}
std::size_t KeepKeyHash::operator()(const KeepKeyView& key) const {
  return hash_key(key.namespace_, key.file_id);
}

bool KeepKeyEqual::operator()(const KeepKey& a, const KeepKey& b) const { return a == b; }
bool KeepKeyEqual::operator()(const KeepKey& a, const KeepKeyView& b) const {
  return same(view_of(a), b);
}
bool KeepKeyEqual::operator()(const KeepKeyView& a, const KeepKey& b) const {
  return same(a, view_of(b));
}
bool KeepKeyEqual::operator()(const KeepKeyView& a, const KeepKeyView& b) const {
  return same(a, b);
}

bool keep_insert(KeepSet& keep, std::string_view namespace_label, std::uint32_t file_id) {
  if (keep_contains(keep, namespace_label, file_id)) return false;
  keep.insert(KeepKey{std::string(namespace_label), file_id});
  return true;
}

bool keep_insert(OrderedKeepSet& keep, std::string_view namespace_label, std::uint32_t file_id) {
  if (!keep_insert(keep.set, namespace_label, file_id)) return false;
  keep.order.push_back(KeepKey{std::string(namespace_label), file_id});
  return true;
}

bool keep_contains(const KeepSet& keep, std::string_view namespace_label, std::uint32_t file_id) {
  return keep.find(KeepKeyView{namespace_label, file_id}) != keep.end();
}

std::optional<std::vector<std::uint32_t>> read_gfx_obj_surfaces(
    std::span<const std::uint8_t> bytes) {
  const auto packed = read_packed_count(bytes);
  if (!packed) return std::nullopt;
  // Checked before anything is allocated: a count the bytes cannot hold gives no list at all.
  const std::size_t available = (bytes.size() - packed->list_start) / sizeof(std::uint32_t);
  if (packed->count > available) return std::nullopt;
  std::vector<std::uint32_t> ids(packed->count);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = common::load_le<std::uint32_t>(bytes.data() + packed->list_start + 4 * i);
  }
  return ids;
}

}  // namespace wendlecrow::dat
