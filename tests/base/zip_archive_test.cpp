/*
 * Checks how a name stored in a zip archive becomes a path below the destination, or nothing if it
 * would leave it.
 */
#include "base/zip_archive.h"

#include <gtest/gtest.h>

namespace skarnwold {
namespace {

TEST(SafeRelativePath, KeepsOnlyPathsThatStayBelowTheDestination) {
  struct Case {
    std::string stored;
    std::optional<std::string> expected;
  };
  // Backslashes separate like slashes, and an inner .. removes the part before it: `a/b/../../c`
  // gives c. Names that come down to the destination itself, such as `./` and `a/..`, are refused
  // too.
  const std::vector<Case> cases{
      {"everquest_rof2/eqgame.exe", "everquest_rof2/eqgame.exe"},
      {"everquest_rof2/", "everquest_rof2"},
      {"everquest_rof2\\Resources\\a.txt", "everquest_rof2/Resources/a.txt"},
      {"a/./b//c", "a/b/c"},
      {"a/../b.txt", "b.txt"},
      {"a/b/../../c", "c"},
      {"..", std::nullopt},
      {"../x.txt", std::nullopt},
      {"a/../../x.txt", std::nullopt},
      {"..\\x.txt", std::nullopt},
      {"/etc/x", std::nullopt},
      {"\\etc\\x", std::nullopt},
      {"", std::nullopt},
      {"./", std::nullopt},
      {"a/..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"..x/y..", "..x/y.."},
  };
  for (const Case& test : cases) {
    const std::optional<std::filesystem::path> path = safe_relative_path(test.stored);
    if (test.expected) {
      ASSERT_TRUE(path) << test.stored;
      EXPECT_EQ(path->string(), *test.expected) << test.stored;
    } else {
      // The message is only built when the check fails, so `path` holds a value there.
      EXPECT_FALSE(path) << test.stored << " gave " << path->string();
    }
  }
}

}  // namespace
}  // namespace skarnwold
