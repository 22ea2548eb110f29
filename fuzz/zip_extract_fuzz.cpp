// Unpacking the client zip archive into a folder: whatever the archive holds, nothing may be
// written outside the destination, and nothing but folders and regular files inside it. Each input
// is unpacked into a fresh folder that sits beside a sentinel folder; afterwards the surroundings
// must be exactly as they were.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "setup/client_archive.h"

namespace {
namespace fs = std::filesystem;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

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
  const fs::path destination = workspace.root / "data";
  const fs::path archive = workspace.root / "client-download.zip";
  fs::remove_all(destination);
  fs::create_directories(destination);
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::set<std::string> before = tree(workspace.root, destination);

  (void)skarnwold::extract_client_archive({}, archive, destination);

  check(tree(workspace.root, destination) == before,
        "an entry was written outside the destination");
  std::ifstream sentinel(workspace.root / "outside" / "sentinel");
  std::string content((std::istreambuf_iterator<char>(sentinel)), std::istreambuf_iterator<char>());
  check(content == "untouched", "the sentinel outside the destination changed");
  // The corpus names this absolute path; the walk above only sees the workspace.
  check(!fs::exists(fs::symlink_status("/tmp/skarnwold-fuzz-absolute")),
        "an absolute entry was written");
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(destination)) {
    check(entry.is_directory() || (entry.is_regular_file() && !entry.is_symlink()),
          "an entry became something other than a folder or a regular file");
  }
  fs::remove_all(destination);
  return 0;
}
