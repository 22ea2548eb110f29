#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace skarnwold {

// JSON values keep their members in insertion order, so that every record is written with its
// members in the order it declares them.
using Json = nlohmann::ordered_json;

// Parses a whole JSON text. The error is the reader's own message.
Result<Json> parse_json(std::string_view text);

// Like parse_json, but an object that names the same member twice is an error: a document that
// says two things about one field is not trusted to mean either.
Result<Json> parse_json_unique_members(std::string_view text);

// The member of that name, or nullptr when the value is not an object or has no such member.
const Json* find_member(const Json& object, std::string_view name);

}  // namespace skarnwold
