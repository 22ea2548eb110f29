/*
 * Starts a virtual X server and test programs as child processes, reads their output through pipes
 * and ends them in the destructors. Both classes build argument lists with the same helper and
 * collect exit statuses through one polling wait. A test passes the screen's display name to a
 * program in its environment, so the screen has to outlive the program.
 */
#include "screen.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace skarnwold::testing {
namespace {

// Inherited entries that are about to be changed are left out first, so that no name appears twice
// in the child's environment.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> lines;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line = *entry;
    if (!changes.contains(line.substr(0, line.find('=')))) lines.push_back(line);
  }
  for (const auto& [name, value] : changes) lines.push_back(name + "=" + value);
  return lines;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn
// call returns. The null at the end is what exec-style calls use to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Asks every 20 ms without blocking, and at least once even with a zero timeout. Success also
// reaps the child, so a second call for the same pid gets an error from waitpid and returns
// nothing.
std::optional<int> wait_for(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const int ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (ended < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

VirtualScreen::VirtualScreen() {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
  // With -displayfd the server picks a free display itself and writes its number to the pipe, so
  // parallel runs do not collide. With -noreset it keeps its state when the last client
  // disconnects.
  std::vector<std::string> arguments{"Xvfb",      "-displayfd", std::to_string(pipe_ends[1]),
                                     "-screen",   "0",          "1920x1080x24",
                                     "-nolisten", "tcp",        "-noreset"};
  std::vector<char*> argument_pointers = pointers(arguments);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argument_pointers.data(), environ) != 0) {
    throw std::runtime_error("cannot start Xvfb");
  }
  pid_ = pid;
  ::close(pipe_ends[1]);
  std::string number;
  char character = 0;
  // Reads one byte at a time up to the line break, waiting at most 20 seconds for each: "99" and a
  // line break give ":99". If the server ends early, read returns 0 because this process has
  // closed its own write end, and the number stays empty.
  pollfd wait{pipe_ends[0], POLLIN, 0};
  while (::poll(&wait, 1, 20000) > 0 && ::read(pipe_ends[0], &character, 1) == 1 &&
         character != '\n') {
    number += character;
  }
  ::close(pipe_ends[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
}

VirtualScreen::~VirtualScreen() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_for(pid_, std::chrono::seconds(10));
  }
}

RunningProgram::RunningProgram(const std::string& program,
                               const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
  char error_template[] = "/tmp/skarnwold-stderr-XXXXXX";
  const int error_file = ::mkstemp(error_template);
  error_file_ = error_template;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error_file, STDERR_FILENO);
  // The child gets its own copy of the write end as standard output and has no use for the read
  // end.
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables = environment_with(environment);
  std::vector<char*> argument_pointers = pointers(all);
  std::vector<char*> environment_pointers = pointers(variables);
  pid_t pid = 0;
  // The program must be given as a path, since posix_spawn does not search PATH as posix_spawnp
  // does.
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                  argument_pointers.data(), environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  ::close(error_file);
  if (error != 0) throw std::runtime_error("cannot start " + program);
  pid_ = pid;
  output_ = pipe_ends[0];
}

RunningProgram::~RunningProgram() {
  // Once a status is stored the child has been reaped and the system may reuse its pid, so no
  // signal may be sent to it.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_for(pid_, std::chrono::seconds(10));
  }
  if (output_ >= 0) ::close(output_);
  ::unlink(error_file_.c_str());
}

std::optional<std::string> RunningProgram::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looks in the buffer before reading, since one read can bring several lines: from "a\nb\n"
    // the first call returns "a" and the next returns "b" without touching the pipe.
    if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is worked out anew in each round, so output arriving in pieces cannot
    // stretch the timeout. A negative value must not reach poll, which would then wait without
    // limit.
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{output_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t read = ::read(output_, buffer, sizeof buffer);
    if (read <= 0) return std::nullopt;
    buffered_.append(buffer, static_cast<std::size_t>(read));
  }
}

std::optional<int> RunningProgram::wait_exit(std::chrono::milliseconds timeout) {
  // The status is kept because a child can be waited for only once; later calls return the stored
  // value.
  if (!status_) status_ = wait_for(pid_, timeout);
  return status_;
}

std::string RunningProgram::error_output() const {
  std::ifstream file(error_file_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace skarnwold::testing
