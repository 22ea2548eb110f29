#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace skarnwold::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// Writes `content` to the file, creating its parent folders.
void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);

// `size` bytes from a generator seeded with `seed`, each one of 64 values: varied like a game
// file's data, compressing a little, and the same for the same seed.
std::string random_bytes(std::size_t size, std::uint64_t seed);

struct ProgramRun {
  int exit_code = -1;  // the exit status, or -1 when the program was killed by a signal
  std::string out;
  std::string err;
};

// Runs a program with these arguments and the current environment plus `environment` (a value
// replaces one of the same name), waits for it and captures both outputs.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment = {});

// Runs skarnwold-invoke with HOME set to `home`.
ProgramRun run_invoke(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                      std::map<std::string, std::string> environment = {});

// Starts skarnwold-invoke with these arguments in this process's environment, its outputs thrown
// away, and returns at once with its process id (-1 when it could not start): for tests that stop
// it half-way or run two at once. wait_for_child() collects it.
pid_t start_invoke(const std::vector<std::string>& arguments);

// Waits for a child started so: its exit status, or -1 when a signal ended it.
int wait_for_child(pid_t child);

}  // namespace skarnwold::testing
