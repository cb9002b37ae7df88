// The report's numbers as JSON, the form the page embeds in its data block
// (`<script type="application/json" id="report-data">`) for scripts and tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "wendlecrow/tools/report/model.hpp"

namespace wendlecrow::tools::report {

// The numbers of the report, as the page embeds them.
nlohmann::ordered_json report_data(const Report& report);

// `data` as JSON that can sit inside a <script> element: <, > and & are written as \u escapes,
// so no "</script>" or "<!--" can appear in it.
std::string script_safe_json(const nlohmann::ordered_json& data);

}  // namespace wendlecrow::tools::report
