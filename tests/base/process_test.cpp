/*
 * Starts real children, mostly `sh` scripts, in each of the ways the tests cover: waiting to the
 * end, waiting with a time limit that stops the child, waiting for a while and then leaving it
 * running, and not waiting. The results are checked from outside the call: the exit or signal it
 * returned, the text the child wrote to a file, and whether /proc still lists its id. Since /proc
 * also lists a child that has ended but was not collected, a missing entry shows both that it
 * ended and that someone waited for it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

TEST(Process, RunsWithoutAShellInTheFolderWithTheEnvironmentAndOneOutputFile) {
  testing::TempDir folder;
  // Close-on-exec keeps this descriptor from reaching the child by inheritance, so the text can
  // only arrive through `output`.
  const int log = ::open((folder / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(log, 0);
  ::setenv("SKARNWOLD_KEPT", "kept", 1);
  ::setenv("SKARNWOLD_REPLACED", "old", 1);
  // With `sh -c`, the argument after the script becomes `$0` and is never run. Were the list
  // joined into one command line for a shell, `$(touch injected)` would run and leave a file in
  // the working folder.
  ProcessSpec spec{
      .program = "sh",
      .arguments = {"-c",
                    "echo out $SKARNWOLD_KEPT $SKARNWOLD_REPLACED $(pwd); echo err >&2; exit 3",
                    "$(touch injected)"},
      .environment = {{"SKARNWOLD_REPLACED", "new"}},
      .working_folder = folder.path(),
      .output = log,
  };
  Result<ProcessExit> ended = run_and_wait(spec);
  ::close(log);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 3);
  // One file receives both streams. `kept` shows that the parent's environment is passed on, and
  // `new` that an entry of the spec wins over the inherited value.
  EXPECT_EQ(testing::read_text(folder / "log"),
            "out kept new " + folder.path().string() + "\nerr\n");
  EXPECT_FALSE(fs::exists(folder / "injected"));
}

TEST(Process, ReportsASignalAsNoCodeAndAMissingProgramAsAnError) {
  // `$$` is the shell's own id, so the child kills itself and has a signal but no exit code.
  Result<ProcessExit> killed = run_and_wait({.program = "sh", .arguments = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->code);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_EQ(process_exit_text(*killed), "signal 9 (SIGKILL)");
  EXPECT_EQ(process_exit_text({.code = 0}), "exit status 0");
  EXPECT_EQ(process_exit_text({.signal = 63}), "signal 63");

  // A path and a bare name that has to be searched for must both fail as an error of the start,
  // not as an exit code.
  for (const char* program : {"/no/such/program", "no-such-program-anywhere"}) {
    Result<ProcessExit> missing = run_and_wait({.program = program});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
  }
}

TEST(Process, TimeLimitStopsAHungChildAndLeavesAQuickOneAlone) {
  Result<ProcessExit> quick = run_and_wait_within({.program = "sh", .arguments = {"-c", "exit 5"}},
                                                  std::chrono::seconds(10));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->code, 5);

  // The hung child writes its process id first, so the test can see it is gone afterwards.
  testing::TempDir folder;
  const auto started = std::chrono::steady_clock::now();
  // `exec` turns the shell into `sleep` under the same id, so the id in the file is that of the
  // process that hangs.
  Result<ProcessExit> hung = run_and_wait_within(
      {.program = "sh",
       .arguments = {"-c", "echo $$ > " + (folder / "pid").string() + "; exec sleep 30"}},
      std::chrono::milliseconds(300));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "no answer within 300 ms");
  // Far below the 30 seconds of the sleep: waiting for the child to end by itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const std::string pid = testing::read_text(folder / "pid");
  ASSERT_FALSE(pid.empty());
  // The id is cut at the newline that `echo` adds. The check runs once, without polling, so the
  // child must be gone by the time the call returns.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

// Waits (with a generous bound) until the process id is gone entirely: collected, not defunct.
bool process_gone(int child) {
  const fs::path entry = "/proc/" + std::to_string(child);
  // 500 attempts of 10 ms give about 5 seconds.
  for (int attempt = 0; attempt < 500 && fs::exists(entry); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !fs::exists(entry);
}

TEST(Process, DetachedChildIsCollectedSoNoDefunctProcessRemains) {
  Result<int> child = start_detached({.program = "true"});
  ASSERT_TRUE(child);
  // The collector thread waits for the child; once it has, the process id is gone entirely.
  EXPECT_TRUE(process_gone(*child));
}

TEST(Process, WaitAtMostGivesTheExitInTimeOrLeavesTheChildRunningAndCollectsItLater) {
  const auto started = std::chrono::steady_clock::now();
  // Two layers: the outer result tells whether the child could be run, the inner optional whether
  // it ended within the limit.
  Result<std::optional<ProcessExit>> quick = run_and_wait_at_most(
      {.program = "sh", .arguments = {"-c", "exit 4"}}, std::chrono::seconds(20));
  ASSERT_TRUE(quick);
  ASSERT_TRUE(*quick);
  EXPECT_EQ((*quick)->code, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
      << "an ended child is answered at once, not at the end of the limit";

  testing::TempDir folder;
  const fs::path release = folder / "release";
  const fs::path pid_file = folder / "pid";
  // The id is written under another name and then moved into place, so the file is complete once
  // it exists. The child then loops until the `release` file appears, which puts its end in the
  // test's hands.
  Result<std::optional<ProcessExit>> slow = run_and_wait_at_most(
      {.program = "sh",
       .arguments = {"-c", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                               ".tmp' '" + pid_file.string() + "'; while [ ! -e '" +
                               release.string() + "' ]; do sleep 0.02; done"}},
      std::chrono::milliseconds(300));
  ASSERT_TRUE(slow);
  EXPECT_FALSE(*slow);
  // The 300 ms may run out before the shell has written its id.
  for (int attempt = 0; attempt < 500 && !fs::exists(pid_file); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int child = std::stoi(testing::read_text(pid_file));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child))) << "still running";
  // Ends the child's loop. The call that started it returned long ago, so the collecting has to
  // happen without the caller.
  testing::write_text(release, "");
  EXPECT_TRUE(process_gone(child));
}

TEST(Process, ChildKeepsNoDescriptorBeyondTheStandardThree) {
  testing::TempDir folder;
  // Opened without close-on-exec, as a library might.
  const int stray = ::open((folder / "stray").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GT(stray, 2);
  const int log = ::open((folder / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // `[` is built into the shell, so `/proc/self` is the child itself. `stray` stays open in the
  // parent until the child has ended.
  const std::string check =
      "[ -e /proc/self/fd/" + std::to_string(stray) + " ] && echo open || echo closed";
  Result<ProcessExit> ended =
      run_and_wait({.program = "sh", .arguments = {"-c", check}, .output = log});
  ::close(log);
  ::close(stray);
  ASSERT_TRUE(ended);
  EXPECT_EQ(testing::read_text(folder / "log"), "closed\n");
}

}  // namespace
}  // namespace skarnwold
