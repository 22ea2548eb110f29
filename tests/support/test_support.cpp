/*
 * Gives tests temporary folders, file helpers and child processes. run_program() merges the
 * environment, starts the program with both outputs on pipes, reads them until they close and then
 * collects the exit status; run_invoke() goes through it with HOME replaced. start_invoke()
 * instead returns right after the start, and its process id belongs in wait_for_child(), which
 * reaps the child.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace skarnwold::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "skarnwold-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

void write_text(const fs::path& path, const std::string& content) {
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  // The standard fixes this generator's output, so a seed gives the same bytes with every library.
  // Values 0 to 63 carry 6 bits in each 8, which is what leaves room to compress.
  for (char& byte : bytes) byte = static_cast<char>(generator() % 64);
  return bytes;
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" is A with "b=c".
    const size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) merged[name] = value;
  std::vector<std::string> environment_lines;
  for (const auto& [name, value] : merged) environment_lines.push_back(name + "=" + value);
  std::vector<char*> environment_pointers;
  // Pointers are taken only once the list is complete, since adding a line could move the strings
  // they point into. The same holds for the arguments below.
  for (std::string& line : environment_lines) environment_pointers.push_back(line.data());
  environment_pointers.push_back(nullptr);

  std::vector<std::string> argument_copies{program};
  argument_copies.insert(argument_copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argument_pointers;
  for (std::string& argument : argument_copies) argument_pointers.push_back(argument.data());
  argument_pointers.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its outputs into the pipes and drops the reading ends, which only the parent
  // uses.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  pid_t child;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr,
                                    argument_pointers.data(), environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's writing ends are closed by now in either case; while one stayed open, the reads
  // below would never see the end of the stream.
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program);
  }

  ProgramRun run;
  pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* targets[2] = {&run.out, &run.err};
  int open_streams = 2;
  // Both pipes are drained together, because a child blocked on a full error pipe would never
  // finish the output being waited for. The loop ends when both streams close, so a process the
  // program leaves behind with an output open prolongs it.
  while (open_streams > 0) {
    if (::poll(streams, 2, -1) < 0) continue;
    for (int index = 0; index < 2; ++index) {
      if (streams[index].fd < 0 || streams[index].revents == 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(streams[index].fd, buffer, sizeof buffer);
      if (count > 0) {
        targets[index]->append(buffer, static_cast<size_t>(count));
      } else {
        ::close(streams[index].fd);
        // poll skips negative descriptors, so the closed stream is left out of the next rounds.
        streams[index].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ProgramRun run_invoke(const fs::path& home, const std::vector<std::string>& arguments,
                      std::map<std::string, std::string> environment) {
  // Set last, so `home` replaces any HOME in the caller's map.
  environment["HOME"] = home.string();
  return run_program(SKARNWOLD_INVOKE_PATH, arguments, environment);
}

pid_t start_invoke(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{SKARNWOLD_INVOKE_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  // The child gets this process's environment as it stands, so settings such as those of
  // HttpsServer::apply_to_this_process() must be made before. The process id is reset on failure,
  // as its value is then unspecified.
  if (::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

int wait_for_child(pid_t child) {
  // Never any child: waitpid takes 0 and below as a whole group.
  if (child <= 0) return -1;
  int status = 0;
  // A signal handled in this process can interrupt the wait, which is then simply repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace skarnwold::testing
