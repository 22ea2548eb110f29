// Downloads and unpacks a large mod pack from a local HTTPS server with skarnwold-invoke, then the
// same archive with `curl | tar xz`, and prints both times, their ratio and the launcher's peak
// memory. Usage: mod_pack_download_bench [SIZE_MB] (default 500). Build it in a Release
// configuration with SKARNWOLD_TEST_OVERRIDES=ON; a sanitizer build measures the sanitizers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "https_server.h"
#include "test_support.h"

// Builds a pack of files, compresses it once, and serves the archive from an HTTPS server running
// inside this process. Each of two rounds spawns the launcher and then a shell pipeline against
// that server, each unpacking into a folder of its own. Both go through the same spawn-and-wait
// helper, so their wall time and memory are taken the same way. The fastest run of each side is
// kept for the printed figures, and a failing step ends the program with status 1.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using skarnwold::testing::HttpsServer;
using skarnwold::testing::TempDir;

struct Measure {
  // Stays -1 when the program could not be started or did not exit by itself, such as when a
  // signal ended it, so callers test this before using the other members.
  int exit_code = -1;
  double seconds = 0;
  long peak_kib = 0;
};

// Runs the program with the current environment plus `extra`, and measures its wall time and the
// peak resident memory of the process (and of its children, for a shell pipeline).
Measure measure(const std::vector<std::string>& command,
                const std::map<std::string, std::string>& extra) {
  // Keyed by name so that `extra` replaces an inherited variable instead of adding a second entry
  // for it.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Splits at the first equals sign only: "A=b=c" gives the name "A" and the value "b=c".
    const size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : extra) merged[name] = value;
  std::vector<std::string> lines;
  for (const auto& [name, value] : merged) lines.push_back(name + "=" + value);
  std::vector<char*> environment;
  // These pointers lead into the strings of `lines`, which must not be changed or resized before
  // the spawn.
  for (std::string& line : lines) environment.push_back(line.data());
  environment.push_back(nullptr);
  // The argument array needs writable char pointers, which the const `command` cannot give.
  std::vector<std::string> copies = command;
  std::vector<char*> arguments;
  for (std::string& argument : copies) arguments.push_back(argument.data());
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The launcher prints one line per event on standard error; they are not what is measured.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  Measure result;
  // posix_spawn does not search PATH, so the first element of `command` must be the path of the
  // program.
  if (::posix_spawn(&child, copies[0].c_str(), &actions, nullptr, arguments.data(),
                    environment.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return result;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // On Linux this is in KiB, and for a pipeline it is the peak of the largest single process, not
  // the sum.
  result.peak_kib = usage.ru_maxrss;
  return result;
}

// Files of mixed content, about `megabytes` in all: half random bytes, half text-like bytes that
// compress to about a third, as game art and game data do.
void make_pack_source(const fs::path& folder, size_t megabytes) {
  // The fixed seed gives the same bytes on every run, so figures from different runs compare the
  // same pack.
  std::mt19937_64 random(42);
  constexpr size_t file_megabytes = 20;
  std::vector<char> block(1024 * 1024);
  // For 500 this makes 25 files of 20 MB; file 7 becomes Data2/file7.bin.
  for (size_t file = 0; file * file_megabytes < megabytes; ++file) {
    const fs::path path =
        folder / ("Data" + std::to_string(file % 5)) / ("file" + std::to_string(file) + ".bin");
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (size_t megabyte = 0; megabyte < file_megabytes; ++megabyte) {
      const bool text_like = (megabyte % 2) == 0;
      for (size_t index = 0; index < block.size(); index += 8) {
        std::uint64_t value = random();
        // One 64-bit draw fills eight bytes, lowest first. Text-like blocks keep four bits of
        // each, giving letters from 'a' to 'p': 0x4a becomes 'k'.
        for (size_t byte = 0; byte < 8; ++byte, value >>= 8) {
          block[index + byte] =
              text_like ? static_cast<char>('a' + (value & 0x0f)) : static_cast<char>(value & 0xff);
        }
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  TempDir work;
  std::printf("making a %zu MB pack...\n", megabytes);
  make_pack_source(work / "source", megabytes);
  const fs::path archive = work / "swz_core.tar.gz";
  if (std::system(("tar -C '" + (work / "source").string() + "' -cf - . | gzip -1 > '" +
                   archive.string() + "'")
                      .c_str()) != 0) {
    std::fprintf(stderr, "could not make the archive\n");
    return 1;
  }
  fs::remove_all(work / "source");
  const std::uintmax_t archive_size = fs::file_size(archive);

  HttpsServer server;
  server.routes().Get(
      "/patch/mods/swz_core.tar.gz", [&](const httplib::Request&, httplib::Response& response) {
        // Each request opens its own stream, so read positions are not shared; the provider's copy
        // of the pointer keeps it open after this handler returns.
        auto file = std::make_shared<std::ifstream>(archive, std::ios::binary);
        response.set_content_provider(
            archive_size, "application/octet-stream",
            [file](size_t offset, size_t length, httplib::DataSink& sink) {
              // Sends at most 256 KiB a call; the server calls again with a later offset until the
              // whole size has gone out.
              std::vector<char> buffer(std::min<size_t>(length, 256 * 1024));
              file->seekg(static_cast<std::streamoff>(offset));
              file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
              sink.write(buffer.data(), static_cast<size_t>(file->gcount()));
              return true;
            });
      });
  const std::string url = server.base_url() + "patch/mods/swz_core.tar.gz";

  // The huge starting time makes the first successful round replace it.
  Measure best_launcher{.seconds = 1e9};
  Measure best_pipeline{.seconds = 1e9};
  for (int round = 0; round < 2; ++round) {
    // A new home each round, so the launcher finds nothing there from the round before.
    const fs::path home = work / ("home" + std::to_string(round));
    fs::create_directories(home);
    Measure launcher =
        measure({SKARNWOLD_INVOKE_PATH, "download_mod_pack", R"({"key":"swz_core"})"},
                server.environment({{"HOME", home.string()}}));
    if (launcher.exit_code != 0) {
      std::fprintf(stderr, "skarnwold-invoke failed with status %d\n", launcher.exit_code);
      return 1;
    }
    fs::remove_all(home);

    const fs::path target = work / ("tar" + std::to_string(round));
    fs::create_directories(target);
    Measure pipeline = measure({"/bin/sh", "-c",
                                "curl -sS --fail --cacert '" + server.ca_file().string() + "' '" +
                                    url + "' | tar -xzf - -C '" + target.string() + "'"},
                               {});
    if (pipeline.exit_code != 0) {
      std::fprintf(stderr, "curl | tar failed with status %d\n", pipeline.exit_code);
      return 1;
    }
    fs::remove_all(target);
    // Copies the whole measurement, so the peak memory printed belongs to the fastest run and need
    // not be the lowest seen.
    if (launcher.seconds < best_launcher.seconds) best_launcher = launcher;
    if (pipeline.seconds < best_pipeline.seconds) best_pipeline = pipeline;
  }

  std::printf("archive: %.1f MB (%zu MB unpacked); cache: warm (the archive was just written)\n",
              static_cast<double>(archive_size) / 1e6, megabytes);
  std::printf("skarnwold-invoke download_mod_pack: %.2f s, peak memory %.1f MB\n",
              best_launcher.seconds, static_cast<double>(best_launcher.peak_kib) / 1024.0);
  std::printf("curl | tar xz:                      %.2f s\n", best_pipeline.seconds);
  // Below 1 the launcher was faster: 3.0 s against 2.0 s prints 1.50.
  std::printf("ratio launcher / curl|tar: %.2f (best of two rounds each)\n",
              best_launcher.seconds / best_pipeline.seconds);
  return 0;
}
