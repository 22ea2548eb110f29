/*
 * Checks version parsing and ordering with two tables: pairs that must parse and compare a given
 * way, and texts that parsing must refuse with an error quoting them.
 */
#include "selfupdate/version.h"

#include <gtest/gtest.h>

namespace skarnwold::selfupdate {
namespace {

TEST(Version, ComparesBySemanticPrecedence) {
  struct Case {
    const char* left;
    const char* right;
    int order;
  };
  // Numeric parts compare as numbers, not text: 0.10.0 is above 0.9.9, and rc.2 below rc.10. A
  // leading "v" and build metadata after "+" do not affect the order.
  const std::vector<Case> cases{
      {"0.4.1", "0.4.0", 1},
      {"v0.4.1", "0.4.0", 1},
      {"0.4.0", "0.4.0", 0},
      {"v0.4.0", "0.4.0", 0},
      {"0.3.9", "0.4.0", -1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.4.1-rc.1", "0.4.1", -1},
      {"0.4.1-rc.1", "0.4.0", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0+build.7", "1.0.0", 0},
  };
  for (const Case& row : cases) {
    Result<SemanticVersion> left = parse_version(row.left);
    Result<SemanticVersion> right = parse_version(row.right);
    // Stops the test before either result is dereferenced without a value.
    ASSERT_TRUE(left && right) << row.left << " " << row.right;
    const int order = compare_versions(*left, *right);
    // Reduces the result to -1, 0 or 1, so compare_versions may return any magnitude: 5 gives 1 -
    // 0 = 1.
    EXPECT_EQ((order > 0) - (order < 0), row.order) << row.left << " vs " << row.right;
  }
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
  // The last text's major number exceeds 64 bits, so overflow must be refused rather than wrapped.
  for (const char* text : {"", "0.4", "0.4.0.1", "01.4.0", "0.4.x", "V0.4.1", "0.4.1-", "0.4.1-01",
                           "0.4.1+", " 0.4.1", "vv0.4.1", "99999999999999999999.0.0"}) {
    Result<SemanticVersion> version = parse_version(text);
    ASSERT_FALSE(version) << text;
    EXPECT_EQ(version.error().message, std::string("invalid version: ") + text);
  }
}

}  // namespace
}  // namespace skarnwold::selfupdate
