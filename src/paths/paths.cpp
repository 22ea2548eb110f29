/*
 * Works out where the launcher's own folders, the game and Wine are, from the environment, the
 * user database and short text files in the data folder. The data, state and cache folders share
 * one resolver that also creates them, so even a plain lookup of the game folder can make the data
 * folder. For the game and for Wine on Linux, the player's saved choice is tried first and a
 * search of known places follows. Code about to write the game folder calls lock_game_folder first
 * and holds the returned lock while it writes.
 */
#include "paths/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "outside/settings.h"
#include "paths/clean_stamp.h"

namespace skarnwold {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home);
  // sysconf gives -1 when the system names no limit, and the buffer then takes 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A user id without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null, so
  // both are tested. pw_dir points into `buffer`, which is why the path is copied out before
  // returning.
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
  if (!lock) return fail_system("lock game folder: ", lock.error());
  // Whatever the holder writes, the last launch check's finding no longer stands.
  if (Status dropped = drop_clean_stamp(); !dropped) {
    return fail("lock game folder: ", dropped.error());
  }
  return std::move(*lock);
}

std::optional<fs::path> xdg_folder(const char* value, const std::optional<fs::path>& home,
                                   std::string_view fallback) {
  // An absolute value is used without looking at `home`, so these folders resolve even for a user
  // with no home folder. An empty value fails the test on its terminating NUL.
  if (value != nullptr && *value == '/') return fs::path(value);
  if (!home) return std::nullopt;
  return *home / fallback;
}

namespace {

// The folder a kind of file lives in, made with any missing parents. This is the one place where
// the flavours' folders differ: macOS keeps everything in Application Support, Linux splits data,
// state and cache as the XDG layout does.
enum class FolderKind { data, state, cache };

// On macOS `kind` changes only the wording of errors, as the three kinds share one folder. On
// Linux the launcher's own name is added to whichever base was found: XDG_CACHE_HOME=/var/c gives
// /var/c/skarnwold.
Result<fs::path> flavour_folder(FolderKind kind) {
  const std::optional<fs::path> home = home_dir();
  const char* word = kind == FolderKind::data    ? "data"
                     : kind == FolderKind::state ? "state"
                                                 : "cache";
  std::optional<fs::path> folder;
  if (settings::platform() == settings::Platform::macos) {
    if (home) folder = *home / "Library/Application Support" / "Skarnwold";
  } else {
    const char* variable = kind == FolderKind::data    ? "XDG_DATA_HOME"
                           : kind == FolderKind::state ? "XDG_STATE_HOME"
                                                       : "XDG_CACHE_HOME";
    const char* fallback = kind == FolderKind::data    ? ".local/share"
                           : kind == FolderKind::state ? ".local/state"
                                                       : ".cache";
    folder = xdg_folder(std::getenv(variable), home, fallback);
    if (folder) *folder /= "skarnwold";
  }
  // Both platforms leave `folder` empty when nothing could be resolved, so this one test covers
  // them.
  if (!folder) return fail(std::string("could not resolve ") + word + " directory");
  if (Status created = create_folders(*folder); !created) {
    return fail(std::string("create ") + word + " dir: ", created.error());
  }
  return std::move(*folder);
}

}  // namespace

bool is_program(const fs::path& path) {
  struct stat status {};
  // The file type is tested too because a folder usually carries the execute permission and would
  // pass access alone.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

Result<fs::path> data_dir() {
  return flavour_folder(FolderKind::data);
}
Result<fs::path> state_dir() {
  return flavour_folder(FolderKind::state);
}
Result<fs::path> cache_dir() {
  return flavour_folder(FolderKind::cache);
}

// Every failure, even of the data folder itself, becomes "no override"; callers that must report
// such a failure call data_dir themselves, as eq_dir does.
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
  // The override is asked twice. Here it wins only if the game is in it; a chosen folder without
  // the game gives way to any candidate that has it, and is returned further down only when none
  // does.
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

std::optional<fs::path> find_wine(const std::optional<fs::path>& chosen,
                                  std::string_view path_variable, const fs::path& system_wine) {
  // A chosen program that has since been removed or lost its execute permission is passed over,
  // and the search goes on.
  if (chosen && is_program(*chosen)) return *chosen;
  // Each PATH folder is asked for both names before the next folder, as a shell finds the first
  // Wine the player would run; an empty entry means the working folder and is skipped.
  while (true) {
    const std::size_t end = path_variable.find(':');
    const std::string_view folder = path_variable.substr(0, end);
    // Relative entries are skipped as well: with "/usr/bin::bin:/opt/w" only /usr/bin and /opt/w
    // are searched.
    if (!folder.empty() && folder.front() == '/') {
      for (const char* name : {"wine64", "wine"}) {
        const fs::path candidate = fs::path(folder) / name;
        if (is_program(candidate)) return candidate;
      }
    }
    // The last entry has no colon after it. Leaving here matters, since npos + 1 wraps to 0 and
    // would remove nothing, repeating that entry without end.
    if (end == std::string_view::npos) break;
    path_variable.remove_prefix(end + 1);
  }
  if (!system_wine.empty() && is_program(system_wine)) return system_wine;
  return std::nullopt;
}

std::optional<fs::path> chosen_wine() {
  const Result<fs::path> data = data_dir();
  if (!data) return std::nullopt;
  const Result<std::string> content = read_file(*data / chosen_wine_file_name);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*content);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(trimmed);
}

Result<std::string> set_wine_program(std::string_view path) {
  const std::string_view trimmed = trim_unicode_whitespace(path);
  const fs::path data = TRY(data_dir());
  if (trimmed.empty()) {
    ::unlink((data / chosen_wine_file_name).c_str());  // a missing file is as good as a deleted one
    return std::string();
  }
  // Tested before anything is written, so a refused path leaves the earlier choice in place.
  if (!is_program(fs::path(trimmed))) return fail("not a program: " + std::string(trimmed));
  if (Status written = write_file_atomically(data / chosen_wine_file_name, trimmed); !written) {
    return fail("save Wine program: ", written.error());
  }
  return std::string(trimmed);
}

std::string wine_package_command(const fs::path& os_release) {
  const Result<std::string> content = read_file(os_release);
  if (!content) return {};
  // KEY=value lines; a value may be quoted with " or '. Only ID and ID_LIKE matter here.
  auto field = [&](std::string_view key) {
    std::string_view rest = *content;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = trim_unicode_whitespace(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // The "=" must follow the key at once, which keeps "ID" from matching the line
      // "ID_LIKE=debian".
      if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") continue;
      line.remove_prefix(key.size() + 1);
      if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
          line.back() == line.front()) {
        line = line.substr(1, line.size() - 2);
      }
      return std::string(line);
    }
    return std::string();
  };
  // The distribution's own name comes before its relatives, and the first known word decides:
  // ID=mint with ID_LIKE="ubuntu debian" gives "mint ubuntu debian", where "mint" is unknown and
  // "ubuntu" selects apt.
  std::string names = field("ID") + " " + field("ID_LIKE");
  std::string_view words = names;
  while (!words.empty()) {
    const std::size_t end = words.find(' ');
    const std::string_view word = words.substr(0, end);
    words = end == std::string_view::npos ? std::string_view() : words.substr(end + 1);
    if (word == "debian" || word == "ubuntu") return "sudo apt install wine64";
    if (word == "fedora") return "sudo dnf install wine";
    if (word == "arch") return "sudo pacman -S wine";
  }
  return {};
}

Result<WineProgram> wine_program() {
  if (settings::platform() == settings::Platform::macos) {
    const fs::path wine = TRY(whisky_wine_bin());
    // The path is filled in even when nothing is there, unlike on Linux, where it stays empty.
    return WineProgram{.path = wine,
                       .found = path_exists(wine),
                       .name = "Whisky's wine64",
                       .advice = "Install Whisky from " + settings::whisky_download_url()};
  }
  const char* path_variable = std::getenv("PATH");
  // Called only for its failure: chosen_wine turns an unusable data folder into "no choice", which
  // would hide the error from the player.
  TRY(data_dir());
  const std::optional<fs::path> found = find_wine(
      chosen_wine(), path_variable != nullptr ? path_variable : "", settings::system_wine());
  const std::string package = wine_package_command(settings::os_release_file());
  return WineProgram{.path = found.value_or(fs::path()),
                     .found = found.has_value(),
                     .name = "Wine",
                     .advice = package.empty()
                                   ? "Install Wine from " + settings::wine_download_url() +
                                         ", or choose your Wine program in the setup"
                                   : "Install it with \"" + package +
                                         "\", or choose your Wine program in the setup",
                     .environment = {{"WINEARCH", "win64"}}};
}

Result<std::string> get_eq_dir() {
  return path_text(TRY(eq_dir()));
}

Result<std::string> set_eq_dir(std::string_view path) {
  const std::string_view trimmed = trim_unicode_whitespace(path);
  if (trimmed.empty()) {
    const fs::path data = TRY(data_dir());
    ::unlink((data / override_file_name).c_str());  // a missing file is as good as a deleted one
    // Searches again after the override is gone, so the answer is the folder now in force.
    return get_eq_dir();
  }
  // The folder need not hold the game. If it does not, eq_dir may still answer with a candidate
  // that does, so the path returned below can differ from what get_eq_dir reports next.
  if (!is_folder(fs::path(trimmed))) {
    return fail("folder does not exist: " + std::string(trimmed));
  }
  const fs::path data = TRY(data_dir());
  if (Status written = write_file_atomically(data / override_file_name, trimmed); !written) {
    return fail("save game folder: ", written.error());
  }
  return std::string(trimmed);
}

}  // namespace skarnwold
