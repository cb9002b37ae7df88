// Test support for `packsplit report`: the numbers a written page embeds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace wendlecrow::tools::test {

// A count and its bytes, as the page writes them.
inline nlohmann::json tally(std::uint64_t count, std::uint64_t bytes) {
  return {{"count", count}, {"bytes", bytes}};
}

// The JSON block a page embeds, or null when the page has none.
inline nlohmann::json page_data(const std::string& html) {
  const std::string open = R"(<script type="application/json" id="report-data">)";
  const std::size_t start = html.find(open);
  const std::size_t end = html.find("</script>", start);
  if (start == std::string::npos || end == std::string::npos) return nullptr;
  return nlohmann::json::parse(html.substr(start + open.size(), end - start - open.size()));
}

}  // namespace wendlecrow::tools::test
