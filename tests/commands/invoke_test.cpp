// The command-line runner, run as a real program.
#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace skarnwold {
namespace {
using testing::run_invoke;
using testing::TempDir;

TEST(Invoke, PrintsTheAnswerOnOneLineAndExitsZero) {
  TempDir home;
  testing::ProgramRun run = run_invoke(home.path(), {"get_platform"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "\"macos\"\n");
  EXPECT_EQ(run.err, "");
}

TEST(Invoke, FailedCommandPrintsItsTextAsAJsonStringAndExitsOne) {
  TempDir home;
  // The raw string holds JSON escapes, so the command sees the path /no/such "dir" with bare
  // quotes. Printing the failure as a JSON string escapes them again, which is why backslashes are
  // expected in the output.
  testing::ProgramRun run =
      run_invoke(home.path(), {"set_eq_dir", R"({"path": "/no/such \"dir\""})"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "\"folder does not exist: /no/such \\\"dir\\\"\"\n");
  EXPECT_EQ(run.err, "");
}

// Exit code 2 means the request was refused, as opposed to 1 for a command that ran and failed.
// Standard output stays empty, so a caller reading answers there never mistakes a usage message
// for one.
TEST(Invoke, ShellErrorsGoToStandardErrorWithExitTwo) {
  TempDir home;
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      {{"Get_platform"}, "command Get_platform not found\n"},
      {{"set_eq_dir"}, "invalid args `path` for command `set_eq_dir`: missing required key path\n"},
      {{"set_eq_dir", R"({"path": 1})"},
       "invalid args `path` for command `set_eq_dir`: invalid type: number, expected a string\n"},
      {{}, "usage: skarnwold-invoke COMMAND [ARGS_JSON]\n"},
  };
  for (const Case& row : cases) {
    testing::ProgramRun run = run_invoke(home.path(), row.arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
  // Valid JSON that is not an object is refused too; the wording on standard error is left open
  // here.
  testing::ProgramRun run = run_invoke(home.path(), {"get_platform", "[1]"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
}

TEST(Invoke, EachCommandLeavesItsStartAndEndInTheLaunchersLog) {
  TempDir home;
  run_invoke(home.path(), {"get_platform"});
  // A second process with the same home must append to the log, not replace it.
  run_invoke(home.path(), {"set_eq_dir", R"({"path": "/no/such/dir"})"});
  const std::string log =
      testing::read_text(home / "Library/Application Support/Skarnwold/launcher.log");
  const std::regex lines(
      R"(\S+ start get_platform\n\S+ end get_platform \d+ ms ok\n)"
      R"(\S+ start set_eq_dir\n\S+ end set_eq_dir \d+ ms failed: folder does not exist: /no/such/dir\n)");
  // regex_match has to cover the whole text, so a surplus, missing or reordered line fails the
  // test.
  EXPECT_TRUE(std::regex_match(log, lines)) << log;
}

// A pack's lines name the pack by its catalogue key, so that a failure says which pack; a key
// that is not in the catalogue is never written.
TEST(Invoke, PackLinesNameThePack) {
  TempDir home;
  run_invoke(home.path(), {"download_mod_pack", R"({"key": "swz_core"})"});
  run_invoke(home.path(), {"download_mod_pack", R"({"key": "not a pack"})"});
  const std::string log =
      testing::read_text(home / "Library/Application Support/Skarnwold/launcher.log");
  // The first failure's reason may be any text on one line. For the unknown key, the place after
  // the command name stays empty and the key appears only inside the failure text.
  const std::regex lines(
      R"(\S+ start download_mod_pack swz_core\n)"
      R"(\S+ end download_mod_pack swz_core \d+ ms failed: [^\n]+\n)"
      R"(\S+ start download_mod_pack\n)"
      R"(\S+ end download_mod_pack \d+ ms failed: unknown mod pack: not a pack\n)");
  EXPECT_TRUE(std::regex_match(log, lines)) << log;
}

}  // namespace
}  // namespace skarnwold
