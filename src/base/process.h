#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

// Child processes: a program path, a list of arguments and environment changes, started directly
// with posix_spawn (never through a shell).
namespace skarnwold {

struct ProcessSpec {
  std::filesystem::path program;       // run as given; a bare name is looked up on PATH
  std::vector<std::string> arguments;  // without the program itself
  // Added to the launcher's own environment, replacing variables of the same name.
  std::map<std::string, std::string> environment;
  // The child's working folder; the launcher's own when empty.
  std::filesystem::path working_folder;
  // When set, the child's standard output and standard error both go to this descriptor (one open
  // file description); otherwise they are the launcher's own. The caller keeps and closes it.
  std::optional<int> output;
};

// How a child ended: its exit code, or nothing when a signal ended it; then the signal's number.
struct ProcessExit {
  std::optional<int> code;
  std::optional<int> signal;
};

// How a child ended, for a message: "exit status 3", "signal 9 (SIGKILL)" (the number alone for a
// signal without a well-known name).
std::string process_exit_text(const ProcessExit& exit);

// Starts the child and waits for it to end. Fails with the system's text when it cannot start or
// its end cannot be awaited.
Result<ProcessExit> run_and_wait(const ProcessSpec& spec);

// As run_and_wait, but a child still running after `limit` is killed (SIGKILL) and awaited, and
// the call fails with "no answer within N ms" (N the limit), so that a hung program cannot hold
// the caller. Fails with the system's text as run_and_wait does.
Result<ProcessExit> run_and_wait_within(const ProcessSpec& spec, std::chrono::milliseconds limit);

// Starts the child and waits at most `limit` for it to end: its exit when it ended in time, nothing
// when it still runs (it is then left running and collected in the background, as start_detached
// does). For a program that either fails at once or hands its work on and ends, such as an opener,
// whose failure the player should hear of. Fails with the system's text when it cannot start.
// `on_end`, when given, is called on the collecting thread as soon as the child has ended (before
// this call returns when it ended within the limit), whenever that is: a caller that must know
// how long the child runs learns it without polling.
Result<std::optional<ProcessExit>> run_and_wait_at_most(
    const ProcessSpec& spec, std::chrono::milliseconds limit,
    std::function<void(const Result<ProcessExit>&)> on_end = {});

// Starts the child and returns at once with its process id. A background thread collects its exit
// so that no defunct process remains; nothing waits on it otherwise, stops it or reads its status.
// Fails with the system's text when it cannot start.
Result<int> start_detached(const ProcessSpec& spec);

}  // namespace skarnwold
