#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace skarnwold {
namespace {

// The launcher's environment with the requested variables added or replaced, as "NAME=value" lines.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> lines;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view line = *entry;
    const std::string_view name = line.substr(0, line.find('='));
    if (!changes.contains(std::string(name))) lines.emplace_back(line);
  }
  for (const auto& [name, value] : changes) lines.push_back(name + "=" + value);
  return lines;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

Result<pid_t> spawn(const ProcessSpec& spec) {
  std::vector<std::string> arguments{spec.program.string()};
  arguments.insert(arguments.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<std::string> environment = child_environment(spec.environment);
  std::vector<char*> argument_pointers = pointers(arguments);
  std::vector<char*> environment_pointers = pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.output) {
    posix_spawn_file_actions_adddup2(&actions, *spec.output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, *spec.output, STDERR_FILENO);
  }
  // The child gets standard input, output and error only. Descriptors the launcher opened without
  // close-on-exec (or inherited from its own parent) would otherwise stay open for the child's
  // whole life: a game keeping the write end of its starter's pipe means that pipe never ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!spec.working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.working_folder.c_str());
  }
  pid_t child = 0;
  // A program without a slash is looked up on PATH, as a shell would, but no shell runs.
  const bool search = spec.program.native().find('/') == std::string::npos;
  const int error = search ? ::posix_spawnp(&child, spec.program.c_str(), &actions, nullptr,
                                            argument_pointers.data(), environment_pointers.data())
                           : ::posix_spawn(&child, spec.program.c_str(), &actions, nullptr,
                                           argument_pointers.data(), environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail_system("", error);
  return child;
}

Result<ProcessExit> wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail_system("", errno);
  }
  if (WIFEXITED(status)) return ProcessExit{.code = WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ProcessExit{.signal = WTERMSIG(status)};
  return ProcessExit{};
}

// The names of the signals that usually end a program, by their number on this system.
const char* signal_name(int signal) {
  struct Named {
    int signal;
    const char* name;
  };
  static constexpr Named names[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGSEGV, "SIGSEGV"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},
      {SIGTERM, "SIGTERM"},
  };
  for (const Named& named : names) {
    if (named.signal == signal) return named.name;
  }
  return nullptr;
}

}  // namespace

std::string process_exit_text(const ProcessExit& exit) {
  if (exit.code) return "exit status " + std::to_string(*exit.code);
  if (!exit.signal) return "an unknown status";
  const char* name = signal_name(*exit.signal);
  return "signal " + std::to_string(*exit.signal) + (name ? std::string(" (") + name + ")" : "");
}

Result<ProcessExit> run_and_wait(const ProcessSpec& spec) {
  const pid_t child = TRY(spawn(spec));
  return wait_for(child);
}

Result<ProcessExit> run_and_wait_within(const ProcessSpec& spec, std::chrono::milliseconds limit) {
  const pid_t child = TRY(spawn(spec));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polled rather than woken by SIGCHLD: the launcher's other threads own no signal handlers, and
  // the programs asked this way (a --version) end within milliseconds.
  while (true) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (WIFEXITED(status)) return ProcessExit{.code = WEXITSTATUS(status)};
      if (WIFSIGNALED(status)) return ProcessExit{.signal = WTERMSIG(status)};
      return ProcessExit{};
    }
    if (ended < 0 && errno != EINTR) return fail_system("", errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      (void)wait_for(child);
      return fail("no answer within " + std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::optional<ProcessExit>> run_and_wait_at_most(
    const ProcessSpec& spec, std::chrono::milliseconds limit,
    std::function<void(const Result<ProcessExit>&)> on_end) {
  const pid_t child = TRY(spawn(spec));
  // The waiting thread outlives this call when the child does; what it shares lives as long as
  // either side needs it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<Result<ProcessExit>> exit;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([child, shared, on_end = std::move(on_end)] {
    Result<ProcessExit> exit = wait_for(child);
    if (on_end) on_end(exit);
    std::lock_guard lock(shared->mutex);
    shared->exit = std::move(exit);
    shared->ended.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  if (!shared->ended.wait_for(lock, limit, [&] { return shared->exit.has_value(); })) {
    return std::optional<ProcessExit>();
  }
  if (!*shared->exit) return std::unexpected(shared->exit->error());
  return std::optional<ProcessExit>(**shared->exit);
}

Result<int> start_detached(const ProcessSpec& spec) {
  const pid_t child = TRY(spawn(spec));
  std::thread([child] { (void)wait_for(child); }).detach();
  return static_cast<int>(child);
}

}  // namespace skarnwold
