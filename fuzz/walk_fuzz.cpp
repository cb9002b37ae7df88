// walk_model over a small fuzzed world (walk_input.hpp) served by a map-backed source. Besides
// crashes, it checks what callers rely on: every fetch is in `eor/portal`, no resource is fetched
// twice for one keep set, everything fetched ends up kept, and a walk deeper than the limit keeps
// nothing.
#include <cstdint>
#include <map>
#include <vector>

#include "fuzz_support.hpp"
#include "walk_input.hpp"
#include "wendlecrow/dat/walk.hpp"

namespace {

using namespace wendlecrow;

class MapSource {
 public:
  explicit MapSource(const std::map<std::uint32_t, fuzz::Bytes>& resources)
      : resources_(resources) {}

  expected<fuzz::Bytes, dat::DatError> get_file_by_key(dat::ResourceKey key) const {
    fuzz::check(key.namespace_ == dat::WALK_NAMESPACE, "fetches stay in eor/portal");
    fuzz::check(++fetches_[key.file_id] == 1, "a resource is fetched at most once");
    const auto found = resources_.find(key.file_id);
    if (found == resources_.end())
      return unexpected(dat::DatError(dat::dat_error::NotFound{key.file_id}));
    return found->second;
  }

  const std::map<std::uint32_t, int>& fetches() const { return fetches_; }

 private:
  const std::map<std::uint32_t, fuzz::Bytes>& resources_;
  mutable std::map<std::uint32_t, int> fetches_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::WalkInput input = fuzz::decode_walk_input(fuzz::input_bytes(data, size));
  const MapSource source(input.resources);
  dat::KeepSet keep;
  for (const std::uint32_t id : input.start_ids) {
    dat::walk_model(source, id, keep, input.depth);
    const bool refused = input.depth > dat::MAX_WALK_DEPTH;
    fuzz::check(refused != dat::keep_contains(keep, dat::WALK_NAMESPACE, id),
                "a starting id is kept unless the depth is refused");
  }
  for (const auto& key : keep) fuzz::check(key.namespace_ == dat::WALK_NAMESPACE, "kept namespace");
  for (const auto& [id, count] : source.fetches()) {
    fuzz::check(dat::keep_contains(keep, dat::WALK_NAMESPACE, id), "every fetched id is kept");
  }
  return 0;
}
