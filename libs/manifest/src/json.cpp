/*
 * Builds JSON values and turns them into text for the writers, and gives the readers checked
 * access to members of a parsed object. The member checks are layered: the path and digest checks
 * call the string check, which calls the presence check, so the first layer that fails supplies
 * the message. Each of those messages starts with `where`, the object's place in the document as
 * the caller names it. Failures of these checks and of the encoder come back as error values.
 */
#include "json.hpp"

#include <fmt/format.h>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"

namespace wendlecrow::manifest::json {

Json source_json(const ManifestSource& source) {
  // Json keeps insertion order, so the order of these assignments is the order in the output;
  // moving a line changes the encoded bytes.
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

Result<const Parsed*> member(const Parsed& object, std::string_view where, const char* name) {
  if (!object.is_object()) return Error(fmt::format("{} is not an object", where));
  const auto it = object.find(name);
  if (it == object.end()) return Error(fmt::format("{}.{} is missing", where, name));
  // The pointer aims into `object` and is good only while that parsed document lives unchanged.
  return &*it;
}

Result<std::string> text_member(const Parsed& object, std::string_view where, const char* name) {
  ASSIGN_OR_RETURN(const Parsed* value, member(object, where, name));
  if (!value->is_string()) return Error(fmt::format("{}.{} is not a string", where, name));
  return value->get<std::string>();
}

Result<std::string> path_member(const Parsed& object, std::string_view where, const char* name) {
  ASSIGN_OR_RETURN(std::string text, text_member(object, where, name));
  if (!is_inside_path(text)) {
    return Error(fmt::format("{}.{} {} is not a path inside the tree", where, name,
                             common::quoted_debug(text)));
  }
  return text;
}

Result<std::string> digest_member(const Parsed& object, std::string_view where, const char* name) {
  ASSIGN_OR_RETURN(std::string text, text_member(object, where, name));
  if (!is_full_digest(text)) {
    return Error(fmt::format("{}.{} is not 64 lower-case hexadecimal digits", where, name));
  }
  return text;
}

}  // namespace wendlecrow::manifest::json
