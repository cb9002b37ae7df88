// Test support for the paged directory on generated worlds: the bundle a world's DAT files make,
// each landblock's list as the area walk gives it, the world written back as an archive with some
// resources changed, and the 1 % of a release.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "directory_reading.hpp"
#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"
#include "wendlecrow/tools/packsplit/pack_order.hpp"

namespace wendlecrow::tools::test {

// The bundle of a generated world's DAT files, read as the bake reads them.
inline ResourceBundle bundle_of_world(const std::filesystem::path& world) {
  PacksplitOptions options;
  options.eor_portal = world / "client_portal.dat";
  options.eor_cell = world / "client_cell_1.dat";
  options.eor_local = world / "client_local_English.dat";
  auto bundle = read_input_bundle(options);
  EXPECT_TRUE(bundle) << bundle.error().debug();
  return bundle ? std::move(*bundle) : ResourceBundle();
}

// Each landblock's list as the area walk gives it: the resources of add_area_keys the bundle has.
inline std::map<std::uint16_t, std::set<ResourceKey>> walked_lists(const ResourceBundle& bundle) {
  std::map<std::uint16_t, std::set<ResourceKey>> lists;
  for (const std::uint32_t landblock : landblocks_with_cells(bundle)) {
    dat::OrderedKeepSet keep;
    add_area_keys(bundle, landblock, keep);
    auto& list = lists[manifest::z_order_code(static_cast<std::uint16_t>(landblock))];
    for (const dat::KeepKey& key : keep.order) {
      if (bundle.files.contains(BundleKeyView{key.namespace_, key.file_id})) {
        list.emplace(key.namespace_, key.file_id);
      }
    }
  }
  return lists;
}

// Writes the bundle as an archive, the resources of `changed` with one byte more.
inline void write_world_archive(const std::filesystem::path& path, const ResourceBundle& bundle,
                                const std::set<ResourceKey>& changed = {}) {
  auto writer = dat::WcaStreamWriter::create(path);
  ASSERT_TRUE(writer);
  for (const auto& [key, bytes] : bundle.files) {
    std::vector<std::uint8_t> content(bytes.begin(), bytes.end());
    if (changed.contains({key.namespace_, key.file_id})) content.push_back(0x5A);
    ASSERT_TRUE(writer->add(key.namespace_, key.file_id, 0, content));
  }
  ASSERT_TRUE(writer->finish());
}

// Whether a leaf lists any of `changed`.
inline bool lists_any(const manifest::LeafEntries& entries, const std::set<ResourceKey>& changed) {
  for (const auto& space : entries.namespaces) {
    for (const auto& entry : space.entries) {
      if (changed.contains({space.label, entry.file_id})) return true;
    }
  }
  return false;
}

// 1 % of the resources change, drawn with a fixed seed over the whole world among those that at
// most one landblock lists (its records and cells, and what no area reaches).
inline std::set<ResourceKey> one_percent_changed(
    const ResourceBundle& bundle, const std::map<std::uint16_t, std::set<ResourceKey>>& lists) {
  std::map<ResourceKey, int> listed_by;
  for (const auto& [code, list] : lists) {
    for (const ResourceKey& key : list) ++listed_by[key];
  }
  std::vector<ResourceKey> candidates;
  for (const auto& [key, bytes] : bundle.files) {
    const ResourceKey named{key.namespace_, key.file_id};
    const auto listed = listed_by.find(named);
    if (listed == listed_by.end() || listed->second == 1) candidates.push_back(named);
  }
  std::mt19937 random(20270104);
  std::set<ResourceKey> changed;
  while (changed.size() < bundle.files.size() / 100) {
    changed.insert(candidates[random() % candidates.size()]);
  }
  return changed;
}

}  // namespace wendlecrow::tools::test
