#include "json.hpp"

namespace wendlecrow::manifest::json {

Json source_json(const ManifestSource& source) {
  Json out = Json::object();
  out["portal_dat_iteration"] = source.portal_dat_iteration;
  out["cell_dat_iteration"] = source.cell_dat_iteration;
  out["local_dat_iteration"] = source.local_dat_iteration;
  return out;
}

expected<std::string, std::string> dump(const Json& document) {
  try {
    // ensure_ascii off: non-ASCII text and U+007F stay as they are; the strict error handler
    // refuses invalid UTF-8 instead of writing a document no JSON reader accepts.
    return document.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& error) {
    return unexpected(std::string(error.what()));
  }
}

}  // namespace wendlecrow::manifest::json
