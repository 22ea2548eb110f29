/*
 * Drives the in-process command dispatcher with exact and near-miss names, bad arguments and
 * surplus members. Each call gets its own task runtime and context, and the reply callback stores
 * the answer for the test to inspect. Commands resolve their folders through HOME, which the
 * fixture points at a temporary folder before each test.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "test_support.h"

namespace skarnwold {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }

  // Dispatches and returns the answer, or nothing when the name is unknown.
  std::optional<Answer> call(std::string_view name, const Json& arguments = Json::object()) {
    std::optional<Answer> answer;
    TaskRuntime tasks(TaskRuntime::AtEnd::join);
    CommandContext context{.events = {}, .tasks = &tasks};
    const Dispatch dispatched =
        dispatch(name, arguments, context, [&](Answer reply) { answer = std::move(reply); });
    // Ties the two results together: a handled name must have replied by the time dispatch
    // returns, and an unknown one must not reply at all.
    EXPECT_EQ(dispatched == Dispatch::handled, answer.has_value());
    return answer;
  }

  testing::TempDir home_;
};

TEST_F(DispatcherTest, MatchesNamesExactly) {
  std::optional<Answer> answer = call("get_platform");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::value);
  EXPECT_EQ(answer->value, "macos");
  for (const char* name : {"Get_platform", "get_platform ", " get_platform", "get_platfor", ""}) {
    EXPECT_FALSE(call(name)) << name;
  }
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheArgumentAndCommandAndRunNothing) {
  const std::string override_file =
      (home_.path() / "Library/Application Support/Skarnwold/eqdir.txt").string();
  testing::write_text(override_file, "/kept");
  // No member, a number, null and a key in the wrong case must all be refused alike, since keys
  // are case-sensitive.
  for (const Json& arguments :
       {Json::object(), Json{{"path", 5}}, Json{{"path", nullptr}}, Json{{"Path", "/tmp"}}}) {
    std::optional<Answer> answer = call("set_eq_dir", arguments);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::argument_error);
    EXPECT_NE(answer->error.find("`path`"), std::string::npos) << answer->error;
    EXPECT_NE(answer->error.find("`set_eq_dir`"), std::string::npos) << answer->error;
  }
  // The file written beforehand is the witness: had any refused call run, its content would have
  // changed.
  EXPECT_EQ(testing::read_text(override_file), "/kept");
}

TEST_F(DispatcherTest, IgnoresExtraMembers) {
  std::optional<Answer> answer = call("set_eq_dir", {{"path", home_.path().string()}, {"x", 1}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::value);
  EXPECT_EQ(answer->value, home_.path().string());
  answer = call("get_platform", {{"anything", {1, 2}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, "macos");
}

}  // namespace
}  // namespace skarnwold
