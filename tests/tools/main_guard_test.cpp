// The guard around the tools' main: what a stray exception turns into.
#include "main_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

using skarnwold::tools::run_guarded;

// The expected text is the whole of standard error, newline included, so an empty string means
// that the guard must print nothing.
struct Row {
  const char* name;
  std::function<int()> body;
  int status;
  std::string error_line;
};

TEST(MainGuard, AnExceptionBecomesOneErrorLineAndStatusOne) {
  // Built outside the table because the library composes what() from the message, the path and the
  // error code; the row takes its expected text from the same object instead of spelling it out.
  const std::filesystem::filesystem_error listing("directory iterator cannot open directory",
                                                  "/srv/client",
                                                  std::make_error_code(std::errc::io_error));
  const Row rows[] = {
      {"a filesystem error", [&]() -> int { throw listing; }, 1,
       std::string("skarnwold-tool: ") + listing.what() + "\n"},
      {"a logic error", []() -> int { throw std::out_of_range("no such member"); }, 1,
       "skarnwold-tool: no such member\n"},
      {"anything else", []() -> int { throw 7; }, 1, "skarnwold-tool: unexpected failure\n"},
      // The program's own statuses pass through untouched, 2 for a usage error included.
      {"a usage error", [] { return 2; }, 2, ""},
      {"success", [] { return 0; }, 0, ""},
  };
  // The capture is opened and read back within each pass, so a row is compared with its own output
  // alone, and the row's name tells which case failed.
  for (const Row& row : rows) {
    ::testing::internal::CaptureStderr();
    const int status = run_guarded("skarnwold-tool", row.body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.error_line) << row.name;
    EXPECT_EQ(status, row.status) << row.name;
  }
}

}  // namespace
