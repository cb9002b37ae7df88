// The input format of the walk target, shared with its seed generator: a small world of
// resources keyed by ids taken from the input.
//
//   offset  width   content
//   0       1       depth given to every walk (taken modulo 6, so 5 walks nothing)
//   1       ...     up to MAX_RESOURCES records: u32 file id, u16 length n, n bytes
//
// A record cut short by the end of the input keeps the bytes that are there. A later record
// with the same id replaces an earlier one; the walks start from every record's id in order.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "wendlecrow/common/byte_order.hpp"

namespace wendlecrow::fuzz {

struct WalkInput {
  static constexpr std::size_t MAX_RESOURCES = 16;

  std::uint32_t depth = 0;
  std::vector<std::uint32_t> start_ids;
  std::map<std::uint32_t, std::vector<std::uint8_t>> resources;
};

inline WalkInput decode_walk_input(std::span<const std::uint8_t> bytes) {
  WalkInput input;
  if (bytes.empty()) return input;
  input.depth = bytes[0] % 6;
  bytes = bytes.subspan(1);
  while (bytes.size() >= 6 && input.start_ids.size() < WalkInput::MAX_RESOURCES) {
    const auto id = common::load_le<std::uint32_t>(bytes.data());
    const std::size_t length =
        std::min<std::size_t>(common::load_le<std::uint16_t>(bytes.data() + 4), bytes.size() - 6);
    input.start_ids.push_back(id);
    input.resources[id].assign(bytes.begin() + 6, bytes.begin() + 6 + length);
    bytes = bytes.subspan(6 + length);
  }
  return input;
}

inline std::vector<std::uint8_t> encode_walk_input(
    std::uint8_t depth,
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& resources) {
  std::vector<std::uint8_t> out{depth};
  for (const auto& [id, bytes] : resources) {
    common::append_le(out, id);
    common::append_le(out, static_cast<std::uint16_t>(bytes.size()));
    common::append_bytes(out, bytes);
  }
  return out;
}

}  // namespace wendlecrow::fuzz
