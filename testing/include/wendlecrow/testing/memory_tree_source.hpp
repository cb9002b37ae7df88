// Test support: a baked tree held in memory (path -> bytes), read through the TreeSource
// interface. It answers a batch backwards, as a web host finishing transfers out of order may,
// and records every path asked for. A request for a byte range gets just those bytes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "wendlecrow/manifest/tree_source.hpp"

namespace wendlecrow::testing {

class MemoryTreeSource final : public manifest::TreeSource {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> requested;

  void fetch_all(std::span<const manifest::FetchRequest> requests,
                 const manifest::FetchDone& done) override {
    for (std::size_t i = requests.size(); i-- > 0;) {
      requested.push_back(requests[i].path);
      const auto it = files.find(requests[i].path);
      const auto& range = requests[i].range;
      if (it == files.end()) {
        done(i, unexpected(manifest::FetchError{true, "missing"}));
      } else if (range) {
        if (range->offset > it->second.size() ||
            range->length > it->second.size() - range->offset) {
          done(i, unexpected(manifest::FetchError{false, "shorter than the range"}));
        } else {
          const auto first = it->second.begin() + static_cast<std::ptrdiff_t>(range->offset);
          done(i, std::vector<std::uint8_t>(first,
                                            first + static_cast<std::ptrdiff_t>(range->length)));
        }
      } else if (it->second.size() > requests[i].max_bytes) {
        done(i, unexpected(manifest::FetchError{false, "more than promised"}));
      } else {
        done(i, std::vector<std::uint8_t>(it->second.begin(), it->second.end()));
      }
    }
  }
  const std::string& location() const override { return location_; }

 private:
  std::string location_ = "memory";
};

}  // namespace wendlecrow::testing
