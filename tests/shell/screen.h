#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Window tests: a virtual X screen of their own and programs running on it.
namespace skarnwold::testing {

// An Xvfb screen of 1920 by 1080 on a free display number, stopped at the end.
class VirtualScreen {
 public:
  VirtualScreen();
  ~VirtualScreen();
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

// A program started in the background with its standard output on a pipe. Killed at the end if
// it is still running.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  int pid() const { return pid_; }
  // The next line of standard output, or nothing when none came in time or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // The exit status once the program ends in time (-1 for a signal), or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Standard error so far (it goes to a file).
  std::string error_output() const;

 private:
  int pid_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::string error_file_;
  std::optional<int> status_;
};

}  // namespace skarnwold::testing
