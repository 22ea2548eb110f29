// What flushing costs a fresh install from the signed store: each file's data flushed before its
// rename and its folder after, against the same install without. A client of SIZE_MB in FILES
// files is written from chunks kept in the staging folder, so that no network time hides the
// disk's; the page cache is written back before every run (sync), so that no run pays for the one
// before it. Prints the best of RUNS of each and their ratio.
//
//   store_flush_bench [WORK_FOLDER]   (default: a temporary folder, removed at the end)
//
// Settings from the environment: SIZE_MB (default 256), FILES (default 200), RUNS (default 3).
// A sanitizer build measures the sanitizers too: build it in a Release configuration for figures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/chunker.h"
#include "base/files.h"
#include "base/sha256.h"
#include "store/patch_files.h"
#include "test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace skarnwold;

std::size_t setting(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mb = setting("SIZE_MB", 256);
  const std::size_t file_count = std::max<std::size_t>(setting("FILES", 200), 1);
  const std::size_t runs = std::max<std::size_t>(setting("RUNS", 3), 1);
  std::optional<testing::TempDir> temporary;
  fs::path work;
  if (argc > 1) {
    work = argv[1];
  } else {
    temporary.emplace();
    work = temporary->path();
  }
  // Half the client random (as compressed textures are), half repetitive.
  std::vector<store::IndexFile> files;
  std::vector<std::pair<std::string, std::string>> chunks;
  const std::size_t file_size = size_mb * 1024 * 1024 / file_count;
  for (std::size_t index = 0; index < file_count; ++index) {
    std::string bytes = testing::random_bytes(file_size / 2, index + 1);
    while (bytes.size() < file_size) bytes += "table row " + std::to_string(bytes.size()) + "\n";
    bytes.resize(file_size);
    store::IndexFile file{.path = "Resources/file" + std::to_string(index) + ".pak",
                          .size = bytes.size(),
                          .sha256 = sha256_hex(bytes)};
    std::size_t offset = 0;
    for (const std::size_t size : chunk_sizes(bytes)) {
      std::string chunk = bytes.substr(offset, size);
      const auto length = static_cast<std::uint32_t>(size);
      file.chunks.push_back({sha256_hex(chunk), length, length});
      chunks.emplace_back(file.chunks.back().sha256, std::move(chunk));
      offset += size;
    }
    files.push_back(std::move(file));
  }
  const auto install = [&](bool flush) {
    fs::remove_all(work / "game");
    fs::remove_all(work / "staging");
    fs::create_directories(work / "staging");
    for (const auto& [digest, bytes] : chunks) {
      if (!write_file_atomically(work / "staging" / digest, bytes)) std::exit(1);
    }
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    const Result<store::ChunkPatchSummary> installed =
        store::patch_files(files, {.game_folder = work / "game",
                                   .staging = work / "staging",
                                   .addresses = {"https://127.0.0.1:1/"},
                                   .lead = "install",
                                   .cancelled_text = "stopped",
                                   .flush = flush});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!installed) {
      std::fprintf(stderr, "%s\n", installed.error().message.c_str());
      std::exit(1);
    }
    return took.count();
  };
  double with = 1e9;
  double without = 1e9;
  for (std::size_t run = 0; run < runs; ++run) {
    with = std::min(with, install(true));
    without = std::min(without, install(false));
  }
  std::printf("fresh install of %zu MB in %zu files from kept chunks, best of %zu\n", size_mb,
              file_count, runs);
  std::printf("   with the flushes %6.2f s   without %6.2f s   ratio %.2f\n", with, without,
              with / without);
  fs::remove_all(work / "game");
  fs::remove_all(work / "staging");
  return 0;
}
