// The house's floors: every #include "folder/…" of the launcher's sources points at its own folder
// or at a floor below. A new include that reaches up a floor fails here with the file, the line
// and both floors named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

// The floors, from the ground up. Folders on one floor may not include one another.
const std::map<std::string, int> floors = {
    {"base", 0},  {"net", 1},        {"outside", 2},  {"records", 3}, {"paths", 4},
    {"store", 5}, {"status", 6},     {"patcher", 6},  {"setup", 6},   {"launch", 6},
    {"mods", 6},  {"selfupdate", 6}, {"commands", 7}, {"shell", 8},   {"tools", 9},
};

// The floor a source file lives on: its folder under src/, or "tools" for anything under tools/.
std::string folder_of(const fs::path& root, const fs::path& file) {
  const fs::path relative = file.lexically_relative(root);
  auto part = relative.begin();
  if (*part == "tools") return "tools";
  ++part;  // past "src"
  return part->string();
}

// "src/mods/x.cpp:12 includes patcher/manifest.h (floor 4 to floor 4)" for every include that
// does not point down; unknown folders are reported too, so that a new folder gets its floor.
std::vector<std::string> upward_includes(const fs::path& root) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"(([a-z_]+)/[^"]*)")re");
  std::vector<std::string> found;
  for (const char* top : {"src", "tools"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() ||
          (extension != ".h" && extension != ".cpp" && extension != ".in")) {
        continue;
      }
      const std::string from = folder_of(root, entry.path());
      std::ifstream input(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(input, line)) {
        ++number;
        std::smatch match;
        if (!std::regex_search(line, match, include_line)) continue;
        const std::string to = match[2];
        if (to == from || !fs::is_directory(root / "src" / to)) continue;
        const auto from_floor = floors.find(from);
        const auto to_floor = floors.find(to);
        const std::string where = entry.path().lexically_relative(root).string() + ":" +
                                  std::to_string(number) + " includes " + std::string(match[1]);
        if (from_floor == floors.end() || to_floor == floors.end()) {
          found.push_back(where + " (a folder without a floor)");
        } else if (to_floor->second >= from_floor->second) {
          found.push_back(where + " (floor " + std::to_string(from_floor->second) + " to floor " +
                          std::to_string(to_floor->second) + ")");
        }
      }
    }
  }
  return found;
}

TEST(Layers, EveryIncludePointsDownAFloor) {
  const std::vector<std::string> found = upward_includes(SKARNWOLD_SOURCE_DIR);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST(Layers, FindsIncludesThatPointUpOrSideways) {
  testing::TempDir tree;
  for (const char* folder : {"base", "records", "patcher", "mods", "commands"}) {
    fs::create_directories(tree / "src" / folder);
  }
  testing::write_text(tree / "src/base/fine.h", "#include \"base/result.h\"\n");
  testing::write_text(tree / "src/commands/fine.cpp", "#include \"mods/mod_packs.h\"\n");
  testing::write_text(tree / "src/base/up.cpp", "#include <x>\n  #include \"records/records.h\"\n");
  testing::write_text(tree / "src/mods/sideways.cpp", "#include \"patcher/manifest.h\"\n");
  testing::write_text(tree / "src/mods/new_floor.cpp", "#include \"newfolder/x.h\"\n");
  fs::create_directories(tree / "src/newfolder");

  std::vector<std::string> found = upward_includes(tree.path());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{
                       "src/base/up.cpp:2 includes records/records.h (floor 0 to floor 3)",
                       "src/mods/new_floor.cpp:1 includes newfolder/x.h (a folder without a floor)",
                       "src/mods/sideways.cpp:1 includes patcher/manifest.h (floor 6 to floor 6)",
                   }));
}

}  // namespace
}  // namespace skarnwold
