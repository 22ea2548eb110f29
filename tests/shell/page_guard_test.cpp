/*
 * Checks which addresses count as the page's own and what random tokens look like.
 */
#include "shell/page_guard.h"

#include <gtest/gtest.h>

#include <set>

namespace skarnwold {
namespace {

TEST(PageGuard, OnlyThePagesOwnOriginIsOwn) {
  const struct {
    const char* uri;
    bool own;
  } cases[] = {
      {"skarnwold://app", true},
      {"skarnwold://app/index.html", true},
      {"skarnwold://app?x=1", true},
      {"skarnwold://app#main", true},
      {"skarnwold://app.example/", false},
      {"skarnwold://apple/", false},
      {"skarnwold://ap", false},
      {"https://app/", false},
      {"", false},
  };
  for (const auto& row : cases) EXPECT_EQ(is_own_address(row.uri), row.own) << row.uri;
}

TEST(PageGuard, TokensAreHexadecimalAndDiffer) {
  std::set<std::string> seen;
  for (int round = 0; round < 100; ++round) {
    const std::string token = random_token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  // The set drops duplicates, so 100 entries mean that no token came twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace skarnwold
