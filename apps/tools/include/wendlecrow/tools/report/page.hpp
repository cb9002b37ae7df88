// The report as one self-contained HTML page: inline CSS, inline SVG (treemap, histogram), a
// small inline script for the treemap's details, and the numbers machine-readable in a JSON block
// (`<script type="application/json" id="report-data">`). Every text taken from a tree is escaped
// for its context; the page names no external URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wendlecrow/tools/report/model.hpp"

namespace wendlecrow::tools::report {

std::string render_page(const Report& report);

// `text` with &, <, >, " and ' replaced by character references (common::escape_markup): safe
// in element text and in double- or single-quoted attribute values.
std::string escape_html(std::string_view text);

// 1536 -> "1.5 KiB"; below 1024 "N B".
std::string human_bytes(std::uint64_t bytes);

}  // namespace wendlecrow::tools::report
