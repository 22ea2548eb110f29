#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/folder_lock.h"
#include "base/result.h"

// Where the launcher keeps things. Nothing is cached: every call reads the disk afresh, so a change
// made by one command is seen by the next.
namespace skarnwold {

// Names kept in the data folder.
inline constexpr const char* override_file_name = "eqdir.txt";
inline constexpr const char* default_game_folder_name = "everquest_rof2";
inline constexpr const char* prefix_folder_name = "prefix";
inline constexpr const char* mod_state_file_name = "launcher.json";
inline constexpr const char* game_log_file_name = "eqgame.log";
inline constexpr const char* client_download_file_name = "client-download.zip";
// How far a client download that has not finished got, and whether it was running when the
// launcher last stopped (see setup/client_download_record.h).
inline constexpr const char* client_download_record_name = "client-download.json";
// The launcher's own log (each command's start, end and error) and Wine's output while it sets up
// the prefix; each keeps one older file beside it, NAME.1.
inline constexpr const char* launcher_log_file_name = "launcher.log";
inline constexpr const char* wine_log_file_name = "wine.log";
// The lock that every command writing the game folder holds. It lives in the data folder so that
// it exists before the game folder does.
inline constexpr const char* game_folder_lock_file_name = ".game-folder.lock";
// The launch check's record of each game file's digest and identity on disk.
inline constexpr const char* digest_cache_file_name = "digest-cache.bin";
// The Wine program the player chose on Linux, one path.
inline constexpr const char* chosen_wine_file_name = "wine-program.txt";
// Names kept in the game folder.
inline constexpr const char* game_program_name = "eqgame.exe";
inline constexpr const char* login_server_file_name = "eqhost.txt";
inline constexpr const char* mods_folder_name = "_mods";

// The current user's home folder: HOME when set and not empty, otherwise the user database.
std::optional<std::filesystem::path> home_dir();

// A folder of the XDG Base Directory layout: the variable's value when it is an absolute path,
// else home + `fallback` (".local/share", ".local/state", ".cache"). An unset, empty or relative
// value is ignored, as desktop programs agree, and the default counts. Nothing without either.
std::optional<std::filesystem::path> xdg_folder(const char* value,
                                                const std::optional<std::filesystem::path>& home,
                                                std::string_view fallback);

// The data folder, created with any missing parents: on Linux $XDG_DATA_HOME/skarnwold (default
// home + ".local/share/skarnwold"), on macOS home + "Library/Application Support/Skarnwold". Fails
// with "could not resolve data directory" without a home folder, or with "create data dir: " and
// the system's text.
Result<std::filesystem::path> data_dir();

// Where the logs are kept ("launcher.log", "wine.log", "eqgame.log"), created like the data
// folder: on Linux $XDG_STATE_HOME/skarnwold (default home + ".local/state/skarnwold"), on macOS
// the data folder. Fails with "could not resolve state directory" without a home folder, or with
// "create state dir: " and the system's text.
Result<std::filesystem::path> state_dir();

// Where the digest cache is kept, created like the data folder: on Linux $XDG_CACHE_HOME/skarnwold
// (default home + ".cache/skarnwold"), on macOS the data folder. Only what is rebuilt at no cost
// but time lives here; a partial download stays in the data folder, since a cache cleaner would
// throw away hours of transfer. Fails with "could not resolve cache directory" or "create cache
// dir: " and the system's text.
Result<std::filesystem::path> cache_dir();

// The player's chosen game folder from the override file, trimmed of white space; nothing when the
// data folder or the file cannot be read, the file is not UTF-8, or it holds only white space.
std::optional<std::filesystem::path> eq_dir_override();

// True when "eqgame.exe" exists directly in the folder (any kind of entry, links followed).
bool holds_game(const std::filesystem::path& folder);

// The game folder: an override that holds the game; else the first candidate that does (the default
// game folder, home + "Games/everquest_rof2", home + "Downloads/eq/rof2/everquest_rof2"); else any
// override; else the default game folder, existing or not. Fails with data_dir's text, or with
// "could not resolve home directory".
Result<std::filesystem::path> eq_dir();

// The Wine program the launcher uses for the prefix and the game. `found` tells whether it is
// there; `name` and `advice` word what to do when it is not ("Whisky's wine64", "Install Whisky
// from ADDRESS" on macOS; "Wine", how to install or choose it on Linux).
struct WineProgram {
  std::filesystem::path path;  // empty when none was found (Linux)
  bool found = false;
  std::string name;
  std::string advice;
  // Variables every run of this Wine gets: on Linux WINEARCH=win64, since a distribution's Wine
  // may make a 32-bit prefix by default and the client needs a 64-bit one; none on macOS.
  std::map<std::string, std::string> environment;
};

// The flavour's Wine. macOS: Whisky's wine64 (see whisky_wine_bin), found when it exists. Linux:
// find_wine with the player's choice, PATH and settings::system_wine(). Fails with "could not
// resolve home directory" (macOS) or with data_dir's text (Linux).
Result<WineProgram> wine_program();

// Linux's search order for Wine: the chosen program, else "wine64" then "wine" in each folder of
// `path_variable` in turn, else `system_wine`; each only when it is an executable file. Nothing
// when none is.
std::optional<std::filesystem::path> find_wine(const std::optional<std::filesystem::path>& chosen,
                                               std::string_view path_variable,
                                               const std::filesystem::path& system_wine);

// The Wine program the player chose (the file "wine-program.txt" in the data folder, trimmed);
// nothing when none was chosen or it cannot be read.
std::optional<std::filesystem::path> chosen_wine();

// True when `path` (links followed) is a regular file this user may run.
bool is_program(const std::filesystem::path& path);

// Command: saves the trimmed path as the player's Wine and returns it; it must name an executable
// file ("not a program: " + path). An empty or blank path forgets the choice and returns "".
// Writing fails with "save Wine program: " and the system's text.
Result<std::string> set_wine_program(std::string_view path);

// The command that installs Wine on the distribution that `os_release` (an os-release file)
// describes, from its ID, then each word of ID_LIKE: "sudo apt install wine64" (debian, ubuntu),
// "sudo dnf install wine" (fedora), "sudo pacman -S wine" (arch), to be run in a terminal. Empty
// for any other or an unreadable file.
std::string wine_package_command(const std::filesystem::path& os_release);

// Whisky's wine64 (home + "Library/Application
// Support/com.orrinvale.Whisky/Libraries/Wine/bin/wine64"), not checked for existence. Fails with
// "could not resolve home directory".
Result<std::filesystem::path> whisky_wine_bin();

// Takes the game folder's lock (see game_folder_lock_file_name), waiting for another holder to
// let go. Everything that writes the game folder holds it, so taking it also drops the launch
// check's clean stamp (clean_stamp.h). Fails with data_dir's text, or with "lock game folder: "
// and the system's text (the lock, or a stamp that could not be dropped).
Result<FolderLock> lock_game_folder();

// Command: the game folder as text.
Result<std::string> get_eq_dir();

// Command: sets the override to the trimmed path, which must be an existing folder ("folder does
// not exist: " + path), and returns it; an empty or blank path deletes the override and returns the
// game folder found without it. Writing fails with "save game folder: " and the system's text; a
// failed call leaves the override file as it was.
Result<std::string> set_eq_dir(std::string_view path);

}  // namespace skarnwold
