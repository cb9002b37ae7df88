// Input assembly: the one in-memory bundle of every resource a bake publishes, built from a WCA
// archive or from the client's DAT containers, and served to the decoders through BundleSource.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendlecrow/common/byte_arena.hpp"
#include "wendlecrow/dat/dat_database.hpp"
#include "wendlecrow/dat/source.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/options.hpp"

namespace wendlecrow::tools {

// (namespace text, file id). Bundle order: namespace byte-wise (unsigned), then id ascending.
struct BundleKey {
  std::string namespace_;
  std::uint32_t file_id = 0;
  bool operator==(const BundleKey&) const = default;
};
struct BundleKeyView {
  std::string_view namespace_;
  std::uint32_t file_id = 0;
};

// Orders owned keys and borrowed views alike, so lookups need no owned copy of the label.
struct BundleKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const int order = std::string_view(a.namespace_).compare(std::string_view(b.namespace_));
    return order < 0 || (order == 0 && a.file_id < b.file_id);
  }
};

// Each resource's bytes, in bundle order; the bytes live in the bundle's storage.
using BundleFiles = std::map<BundleKey, std::span<const std::uint8_t>, BundleKeyLess>;

struct ResourceBundle {
  BundleFiles files;
  common::ByteArena storage;  // holds the bytes `files` points at
  std::uint32_t portal_iteration = 0;
  std::uint32_t cell_iteration = 0;
  std::uint32_t local_iteration = 0;

  // Stores a copy of `bytes` under `key`, replacing what the key held.
  void put(BundleKey key, std::span<const std::uint8_t> bytes) {
    files.insert_or_assign(std::move(key), storage.copy(bytes));
  }
  // Frees every resource at once (the bundle is empty afterwards).
  void release() {
    files.clear();
    storage = common::ByteArena();
  }
};

// A read-only view of a bundle's resources, for the decoders; must not outlive the bundle nor
// its release.
class BundleSource {
 public:
  explicit BundleSource(const BundleFiles& files) : files_(files) {}
  expected<std::vector<std::uint8_t>, dat::DatError> get_file_by_key(dat::ResourceKey key) const;

 private:
  const BundleFiles& files_;
};
static_assert(dat::ResourceSource<BundleSource>);

inline constexpr std::string_view PORTAL_NAMESPACE = "eor/portal";
inline constexpr std::string_view CELL_NAMESPACE = "eor/cell";
inline constexpr std::string_view LOCAL_NAMESPACE = "eor/local";

// Builds the bundle from `--input` or, failing that, from the DAT options.
expected<ResourceBundle, ToolError> read_input_bundle(const PacksplitOptions& options);
// Builds the bundle from the portal container and the optional cell and local containers.
expected<ResourceBundle, ToolError> read_from_canonical_dats(const PacksplitOptions& options);
// Copies every file of an open container into `bundle` under `namespace_label`, reading and
// decompressing on `jobs` threads; the error is the one a sequential read meets first.
expected<void, ToolError> ingest_dat_into(const dat::DatDatabase& database,
                                          std::string_view namespace_label, ResourceBundle& bundle,
                                          std::size_t jobs = 1);

}  // namespace wendlecrow::tools
