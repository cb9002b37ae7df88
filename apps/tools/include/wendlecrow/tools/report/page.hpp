// The report as one self-contained HTML page: inline CSS, inline SVG (treemap, histogram), a
// small inline script for the treemap's details, and the numbers machine-readable in a JSON block
// (`<script type="application/json" id="report-data">`). Every text taken from a tree is escaped
// for its context; the page names no external URL.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "wendlecrow/tools/report/model.hpp"

namespace wendlecrow::tools::report {

// The numbers of the report, as the page embeds them.
nlohmann::ordered_json report_data(const Report& report);

std::string render_page(const Report& report);

// `text` with &, <, >, " and ' replaced by character references (common::escape_markup): safe
// in element text and in double- or single-quoted attribute values.
std::string escape_html(std::string_view text);

// `data` as JSON that can sit inside a <script> element: <, > and & are written as \u escapes,
// so no "</script>" or "<!--" can appear in it.
std::string script_safe_json(const nlohmann::ordered_json& data);

// 1536 -> "1.5 KiB"; below 1024 "N B".
std::string human_bytes(std::uint64_t bytes);

}  // namespace wendlecrow::tools::report
