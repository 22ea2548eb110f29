// The one check for names from outside, under each set of rules its callers use: manifests, packs
// and the publishing tool (slash only, no ".."), and client archives (backslash too, inner ".."
// resolved).
#include "base/relative_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace skarnwold {
namespace {

using Parts = std::optional<std::vector<std::string>>;

// Copies the parts into strings so that rows compare by value. A refused name (nullopt) stays
// distinct from an accepted name without parts (an empty list).
Parts parts_of(std::string_view name, RelativePathRules rules) {
  const auto parts = safe_relative_parts(name, rules);
  if (!parts) return std::nullopt;
  return std::vector<std::string>(parts->begin(), parts->end());
}

TEST(SafeRelativeParts, JudgesEachNameUnderEachRules) {
  const RelativePathRules strict{};
  const RelativePathRules archive{.backslash_separates = true, .resolve_dot_dot = true};
  using V = std::vector<std::string>;
  struct Row {
    std::string name;
    Parts strict;
    Parts archive;
  };
  // With `a\..\b`, the strict rules see one part that contains backslashes, while the archive
  // rules see a, .., b and drop a, leaving b. In `a/../../x` the first .. uses up a and the second
  // has nothing left to remove, so the name is refused under both.
  const std::vector<Row> rows = {
      {"eqgame.exe", V{"eqgame.exe"}, V{"eqgame.exe"}},
      {"a/./b//c", V{"a", "b", "c"}, V{"a", "b", "c"}},
      {"./", V{}, V{}},
      {"..a/b..", V{"..a", "b.."}, V{"..a", "b.."}},
      {"...", V{"..."}, V{"..."}},
      {"a\\..\\b", V{"a\\..\\b"}, V{"b"}},
      {"a/../b", std::nullopt, V{"b"}},
      {"a/..", std::nullopt, V{}},
      {"..", std::nullopt, std::nullopt},
      {"../x", std::nullopt, std::nullopt},
      {"a/../../x", std::nullopt, std::nullopt},
      {"..\\x", V{"..\\x"}, std::nullopt},
      {"/etc/passwd", std::nullopt, std::nullopt},
      {"\\windows", V{"\\windows"}, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::string("a\0b", 3), std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parts_of(row.name, strict), row.strict) << "strict: " << row.name;
    EXPECT_EQ(parts_of(row.name, archive), row.archive) << "archive: " << row.name;
    // The yes-or-no form follows the strict rules and also wants at least one part: `./` is
    // accepted above with an empty list but is not a safe path here.
    EXPECT_EQ(is_safe_relative_path(row.name), row.strict && !row.strict->empty()) << row.name;
  }
}

}  // namespace
}  // namespace skarnwold
