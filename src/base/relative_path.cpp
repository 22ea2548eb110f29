/*
 * Splits a name in one pass from the left and stops at the first part the rules refuse; the
 * yes-or-no check is built on that split. The returned parts are views into the caller's text,
 * which must outlive them.
 */
#include "base/relative_path.h"

#include <algorithm>

namespace skarnwold {

std::optional<std::vector<std::string_view>> safe_relative_parts(std::string_view name,
                                                                 RelativePathRules rules) {
  const auto is_separator = [&](char character) {
    return character == '/' || (rules.backslash_separates && character == '\\');
  };
  if (name.empty() || is_separator(name.front())) return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  for (;;) {
    const auto end = std::find_if(name.begin(), name.end(), is_separator);
    const std::string_view part(name.begin(), end);
    if (part == "..") {
      // With resolve_dot_dot, "a/../../b" empties the list at the first ".." and is refused at the
      // second.
      if (!rules.resolve_dot_dot || parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // Tested before the removal below, which also skips a separator the last part lacks.
    if (end == name.end()) return parts;
    name.remove_prefix(part.size() + 1);
  }
}

bool is_safe_relative_path(std::string_view name, RelativePathRules rules) {
  const auto parts = safe_relative_parts(name, rules);
  return parts && !parts->empty();
}

}  // namespace skarnwold
