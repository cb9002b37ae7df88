// Internal: the JSON encoding shared by both manifest versions, and the member checks of the
// package's JSON readers. Members go out in insertion order, laid out two spaces per level with
// no trailing newline; strings keep "/" and non-ASCII text unchanged and escape only the quote,
// the backslash and U+0000..U+001F.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "text_error.hpp"
#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/manifest/manifest.hpp"

namespace wendlecrow::manifest::json {

using Json = nlohmann::ordered_json;

Json source_json(const ManifestSource& source);

// An object with one member per map entry, in the map's key order. The keys are already
// unique, so members are appended directly instead of going through the ordered map's
// linear key search (which would make a large `shards` object quadratic).
template <class Value, class Encode>
Json object_of(const std::map<std::string, Value>& members, Encode&& encode) {
  Json object = Json::object();
  auto& slots = object.get_ref<Json::object_t&>();
  slots.reserve(members.size());
  for (const auto& [key, value] : members) slots.emplace_back(key, encode(value));
  return object;
}

// The document's bytes, or the encoder's error text (invalid UTF-8 in a key or a string).
expected<std::string, std::string> dump(const Json& document);

// What the readers parse into: its objects find a member by a tree search, where the ordered
// map's search is linear (which would make reading a large `shards` object quadratic).
using Parsed = nlohmann::json;

// The member `name` of `object`, which `where` names in the messages: "{where} is not an
// object", "{where}.{name} is missing".
Result<const Parsed*> member(const Parsed& object, std::string_view where, const char* name);
// A string member; else "{where}.{name} is not a string".
Result<std::string> text_member(const Parsed& object, std::string_view where, const char* name);
// A string member naming a path inside the tree (is_inside_path); else
// "{where}.{name} {path in the quoted debug form} is not a path inside the tree".
Result<std::string> path_member(const Parsed& object, std::string_view where, const char* name);
// A string member holding a full digest text; else
// "{where}.{name} is not 64 lower-case hexadecimal digits".
Result<std::string> digest_member(const Parsed& object, std::string_view where, const char* name);

}  // namespace wendlecrow::manifest::json
