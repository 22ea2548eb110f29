// Unpacking a gzip tar archive into a folder: whatever the archive holds, nothing may be written
// outside the destination. Each input is unpacked into a fresh folder that sits beside a sentinel
// folder; afterwards the surroundings must be exactly as they were.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/tar_archive.h"

namespace {
namespace fs = std::filesystem;

// Every path under `root`, links not followed, except those under `skip`.
std::set<std::string> tree(const fs::path& root, const fs::path& skip) {
  std::set<std::string> paths;
  for (auto walk = fs::recursive_directory_iterator(root);
       walk != fs::recursive_directory_iterator(); ++walk) {
    if (walk->path() == skip) {
      walk.disable_recursion_pending();
      continue;
    }
    paths.insert(walk->path().string() + (walk->is_symlink() ? "@" : ""));
  }
  return paths;
}

struct Workspace {
  fs::path root;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "skarnwold-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "sentinel") << "untouched";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
  const fs::path destination = workspace.root / "pack";
  const fs::path archive = workspace.root / "pack.tar.gz";
  fs::remove_all(destination);
  fs::create_directories(destination);
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::set<std::string> before = tree(workspace.root, destination);

  if (auto opened = skarnwold::TarGzArchive::open(archive)) (void)opened->extract_to(destination);

  if (tree(workspace.root, destination) != before) {
    std::fprintf(stderr, "an entry was written outside the destination\n");
    std::abort();
  }
  std::ifstream sentinel(workspace.root / "outside" / "sentinel");
  std::string content((std::istreambuf_iterator<char>(sentinel)), std::istreambuf_iterator<char>());
  if (content != "untouched") {
    std::fprintf(stderr, "the sentinel outside the destination changed\n");
    std::abort();
  }
  // The corpus names this absolute path; the walk above only sees the workspace.
  if (fs::exists(fs::symlink_status("/tmp/skarnwold-fuzz-absolute"))) {
    std::fprintf(stderr, "an absolute entry was written\n");
    std::abort();
  }
  fs::remove_all(destination);
  return 0;
}
