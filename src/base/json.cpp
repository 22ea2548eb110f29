/*
 * Turns the JSON library's exceptions into Results and looks up members without throwing. The
 * stricter parser hooks a callback into the same parse to spot repeated names, which the finished
 * value could no longer show.
 */
#include "base/json.h"

#include <set>
#include <string>
#include <vector>

namespace skarnwold {

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    return fail(error.what());
  }
}

Result<Json> parse_json_unique_members(std::string_view text) {
  // The parser reports each member name as it meets it; one set of names per open object.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  std::string duplicate_name;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        // Dropping the inner set brings back the parent's names: {"a":{"b":1},"b":2} passes, while
        // {"a":1,"a":2} fails on `a`.
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = true;
          duplicate_name = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps the value just parsed. A duplicate is merely noted, so a syntax error later in
    // the text is reported instead of it.
    return true;
  };
  try {
    Json value = Json::parse(text, watch);
    if (duplicate) return fail("duplicate field `" + duplicate_name + "`");
    return value;
  } catch (const Json::exception& error) {
    return fail(error.what());
  }
}

const Json* find_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace skarnwold
