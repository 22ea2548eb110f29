/*
 * Checks that parsing keeps the order of members and hands on the reader's error text, and that
 * the stricter reader refuses repeated names.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace skarnwold {
namespace {

TEST(ParseJson, KeepsMemberOrderAndReportsTheReadersText) {
  Result<Json> parsed = parse_json(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"b":1,"a":2})");

  Result<Json> broken = parse_json("{");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("parse error"), std::string::npos);
}

TEST(ParseJsonUniqueMembers, RefusesAMemberGivenTwiceAtAnyDepth) {
  // Names must be unique within one object only: "x" may return in a nested object or in the next
  // array element.
  EXPECT_TRUE(parse_json_unique_members(R"({"a": {"x": 1}, "b": [{"x": 1}, {"x": 2}]})"));
  EXPECT_FALSE(parse_json_unique_members(R"({"a": 1, "a": 1})"));
  EXPECT_FALSE(parse_json_unique_members(R"({"files": [{"path": "x", "path": "y"}]})"));
  EXPECT_FALSE(parse_json_unique_members("[1,"));
}

}  // namespace
}  // namespace skarnwold
