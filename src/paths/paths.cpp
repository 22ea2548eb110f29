#include "paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace skarnwold {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

Result<FolderLock> lock_game_folder() {
  const fs::path data = TRY(data_dir());
  SystemResult<FolderLock> lock =
      FolderLock::acquire_file(data / game_folder_lock_file_name, FolderLock::Wait::until_free);
  if (!lock) return fail("lock game folder: " + system_error_text(lock.error()));
  return std::move(*lock);
}

Result<fs::path> data_dir() {
  const std::optional<fs::path> home = home_dir();
  if (!home) return fail("could not resolve data directory");
  fs::path folder = *home / "Library/Application Support" / "Skarnwold";
  if (Status created = create_folders(folder); !created) {
    return fail("create data dir: " + created.error().message);
  }
  return folder;
}

std::optional<fs::path> eq_dir_override() {
  const Result<fs::path> data = data_dir();
  if (!data) return std::nullopt;
  const Result<std::string> content = read_file(*data / override_file_name);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*content);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(trimmed);
}

bool holds_game(const fs::path& folder) {
  return path_exists(folder / game_program_name);
}

Result<fs::path> eq_dir() {
  if (std::optional<fs::path> chosen = eq_dir_override(); chosen && holds_game(*chosen)) {
    return *chosen;
  }
  const fs::path data = TRY(data_dir());
  const std::optional<fs::path> home = home_dir();
  if (!home) return fail("could not resolve home directory");
  const fs::path candidates[] = {
      data / default_game_folder_name,
      *home / "Games/everquest_rof2",
      *home / "Downloads/eq/rof2/everquest_rof2",
  };
  for (const fs::path& candidate : candidates) {
    if (holds_game(candidate)) return candidate;
  }
  if (std::optional<fs::path> chosen = eq_dir_override()) return *chosen;
  return TRY(data_dir()) / default_game_folder_name;
}

Result<fs::path> whisky_wine_bin() {
  const std::optional<fs::path> home = home_dir();
  if (!home) return fail("could not resolve home directory");
  return *home / "Library/Application Support/com.orrinvale.Whisky/Libraries/Wine/bin/wine64";
}

Result<std::string> get_eq_dir() {
  return path_text(TRY(eq_dir()));
}

Result<std::string> set_eq_dir(std::string_view path) {
  const std::string_view trimmed = trim_unicode_whitespace(path);
  if (trimmed.empty()) {
    const fs::path data = TRY(data_dir());
    ::unlink((data / override_file_name).c_str());  // a missing file is as good as a deleted one
    return get_eq_dir();
  }
  if (!is_folder(fs::path(trimmed))) {
    return fail("folder does not exist: " + std::string(trimmed));
  }
  const fs::path data = TRY(data_dir());
  if (Status written = write_file_atomically(data / override_file_name, trimmed); !written) {
    return fail("save game folder: " + written.error().message);
  }
  return std::string(trimmed);
}

}  // namespace skarnwold
