/*
 * Picks the newest settings file in a single pass over the game folder, keeping just the best name
 * and time so far, then cuts the character's name out of the file name. Nothing is cached, so each
 * call lists the folder again.
 */
#include "launch/last_character.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view server_name = "Skarnwold";
constexpr std::string_view suffix = "_Skarnwold.ini";

bool is_character_file(std::string_view name) {
  return is_valid_utf8(name) && name.ends_with(suffix) && !name.starts_with("UI_") &&
         name.find(".bak") == std::string_view::npos;
}

// Nanoseconds count only within the same second: 101 s 0 ns is later than 100 s 900 ns.
bool is_later(const timespec& candidate, const timespec& kept) {
  if (candidate.tv_sec != kept.tv_sec) return candidate.tv_sec > kept.tv_sec;
  return candidate.tv_nsec > kept.tv_nsec;
}

}  // namespace

Result<std::optional<LastCharacter>> get_last_character() {
  const fs::path game_folder = TRY(eq_dir());
  if (!path_exists(game_folder)) return std::nullopt;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(game_folder.c_str()), ::closedir);
  if (!listing) return fail_system("read eq dir: ", errno);

  std::optional<std::string> newest;
  timespec newest_time{};
  // readdir ends the listing on an error as it does at the end; the entries seen until then count.
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!is_character_file(name)) continue;
    struct stat status;
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // Without the first test, a file dated 1970 or earlier would lose to the zero start value.
    if (!newest || is_later(status.st_mtim, newest_time)) {
      // Copied, because the next readdir may overwrite the entry.
      newest = std::string(name);
      newest_time = status.st_mtim;
    }
  }
  if (!newest) return std::nullopt;
  // The filter guarantees the suffix, so the subtraction cannot wrap: "Aldan_Skarnwold.ini" has 19
  // characters, less 14 leaves "Aldan".
  return LastCharacter{
      .name = newest->substr(0, newest->size() - suffix.size()),
      .server = std::string(server_name),
      .last_played_unix =
          newest_time.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(newest_time.tv_sec),
  };
}

}  // namespace skarnwold
