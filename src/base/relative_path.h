#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace skarnwold {

// How a name from outside is split and how far its ".." parts may go.
struct RelativePathRules {
  // Take "\" as a separator too (archives made on Windows write names that way).
  bool backslash_separates = false;
  // Let a ".." part undo the part before it ("a/../b" is "b"); one that would climb above the
  // start still refuses the name. Without this any ".." part refuses the name.
  bool resolve_dot_dot = false;
};

// The one check for a relative path that comes from outside (an archive entry, a manifest path or
// deletion, a name given to the publishing tool): its parts with "" and "." dropped, or nothing
// when the name is empty, absolute (starts with a separator), holds a NUL byte, or has a ".." part
// that the rules refuse. The parts of "./" are an empty list: the starting folder itself. Names are
// judged as written; nothing on disk is consulted.
std::optional<std::vector<std::string_view>> safe_relative_parts(std::string_view name,
                                                                 RelativePathRules rules = {});

// True when safe_relative_parts accepts the name and it names something below the start (at least
// one part).
bool is_safe_relative_path(std::string_view name, RelativePathRules rules = {});

}  // namespace skarnwold
