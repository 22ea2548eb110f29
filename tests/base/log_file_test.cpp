// The launcher's bounded log: lines with a time stamp, one older file kept, never more.
#include "base/log_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <thread>
#include <vector>

#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

TEST(LogFile, StampsLinesAndKeepsOneOlderFile) {
  testing::TempDir folder;
  LogFile log(folder / "launcher.log", 1000);
  log.write("start get_platform");
  EXPECT_TRUE(std::regex_match(
      testing::read_text(folder / "launcher.log"),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z start get_platform\n)")));

  // Many lines from several threads: each whole, and the two files together bounded.
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([&log, writer] {
      for (int line = 0; line < 100; ++line) log.write("writer " + std::to_string(writer));
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_LE(fs::file_size(folder / "launcher.log"), 1000u);
  EXPECT_LE(fs::file_size(folder / "launcher.log.1"), 1000u);
  const std::string text = testing::read_text(folder / "launcher.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(([^\n]+ writer [0-3]\n)+)"))) << text;
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

TEST(LogFile, AnEntryWithLineEndsStaysOneLine) {
  testing::TempDir folder;
  LogFile log(folder / "launcher.log", 1000);
  log.write("end x 1 ms failed: It failed. Press Retry.\n\nDetails: a\r\nb\n");
  EXPECT_TRUE(std::regex_match(
      testing::read_text(folder / "launcher.log"),
      std::regex(R"(\S+ end x 1 ms failed: It failed. Press Retry. \| Details: a \| b \| \n)")))
      << testing::read_text(folder / "launcher.log");
}

// A child process notes fatal signals in a log and then dies of one; the line is in the log and
// the signal still ends the child. The sanitizers of the test build catch SIGSEGV themselves
// (the handler hands the signal on to them), so that one may end with their exit instead.
TEST(FatalSignalNote, WritesItsLineAndStillEndsTheProgram) {
  for (const int signal : {SIGSEGV, SIGABRT, SIGILL}) {
    testing::TempDir folder;
    const fs::path log = folder / "launcher.log";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      note_fatal_signals_in(log, "2026-12-16T07:00:00.000Z launcher crash:");
      ::raise(signal);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (signal == SIGSEGV) {
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    }
    const std::string name = signal == SIGSEGV   ? "SIGSEGV"
                             : signal == SIGABRT ? "SIGABRT"
                                                 : "SIGILL";
    EXPECT_EQ(testing::read_text(log), "2026-12-16T07:00:00.000Z launcher crash: " + name + "\n");
  }
}

TEST(LogTail, StartsAtAWholeLine) {
  testing::TempDir folder;
  EXPECT_EQ(read_log_tail(folder / "none.log", 100), "");
  testing::write_text(folder / "a.log", "first line\nsecond\nthird\n");
  EXPECT_EQ(read_log_tail(folder / "a.log", 100), "first line\nsecond\nthird\n");
  EXPECT_EQ(read_log_tail(folder / "a.log", 10), "third\n");
}

}  // namespace
}  // namespace skarnwold
