#include <sys/stat.h>

#include <cstdint>

#include "patcher/patcher.h"
#include "paths/paths.h"

namespace skarnwold {

namespace {

struct KeyFile {
  const char* name;
  std::uint64_t minimum_size;
};

constexpr KeyFile key_files[] = {
    {"eqgame.exe", 1'000'000},
    {"eqclient.dll", 100'000},
    {"eqmain.dll", 100'000},
    {"eqhost.txt", 10},
};

}  // namespace

Result<VerifyReport> verify_install() {
  const std::filesystem::path game_folder = TRY(eq_dir());
  VerifyReport report{.ok = true, .entries = {}};
  for (const KeyFile& key_file : key_files) {
    VerifyEntry entry{.name = key_file.name, .ok = false, .size = 0, .detail = "missing"};
    struct stat status;
    // Links are followed; anything that can be examined counts as present, a folder included.
    if (::stat((game_folder / key_file.name).c_str(), &status) == 0) {
      entry.size = static_cast<std::uint64_t>(status.st_size);
      entry.ok = entry.size >= key_file.minimum_size;
      entry.detail = entry.ok ? std::to_string(entry.size) + " bytes"
                              : "undersized (" + std::to_string(entry.size) + " < " +
                                    std::to_string(key_file.minimum_size) + ")";
    }
    report.ok = report.ok && entry.ok;
    report.entries.push_back(std::move(entry));
  }
  return report;
}

}  // namespace skarnwold
