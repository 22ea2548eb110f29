#pragma once

#include <filesystem>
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
// The launcher's own log (each command's start, end and error) and Wine's output while it sets up
// the prefix; each keeps one older file beside it, NAME.1.
inline constexpr const char* launcher_log_file_name = "launcher.log";
inline constexpr const char* wine_log_file_name = "wine.log";
// The lock that every command writing the game folder holds. It lives in the data folder so that
// it exists before the game folder does.
inline constexpr const char* game_folder_lock_file_name = ".game-folder.lock";
// The launch check's record of each game file's digest and identity on disk.
inline constexpr const char* digest_cache_file_name = "digest-cache.bin";
// Names kept in the game folder.
inline constexpr const char* game_program_name = "eqgame.exe";
inline constexpr const char* login_server_file_name = "eqhost.txt";
inline constexpr const char* mods_folder_name = "_mods";

// The current user's home folder: HOME when set and not empty, otherwise the user database.
std::optional<std::filesystem::path> home_dir();

// The data folder (home + "Library/Application Support/Skarnwold"), created with any missing
// parents. Fails with "could not resolve data directory" without a home folder, or with
// "create data dir: " and the system's text.
Result<std::filesystem::path> data_dir();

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

// Whisky's wine64 (home + "Library/Application
// Support/com.orrinvale.Whisky/Libraries/Wine/bin/wine64"), not checked for existence. Fails with
// "could not resolve home directory".
Result<std::filesystem::path> whisky_wine_bin();

// Takes the game folder's lock (see game_folder_lock_file_name), waiting for another holder to
// let go. Fails with data_dir's text, or with "lock game folder: " and the system's text.
Result<FolderLock> lock_game_folder();

// Command: the game folder as text.
Result<std::string> get_eq_dir();

// Command: sets the override to the trimmed path, which must be an existing folder ("folder does
// not exist: " + path), and returns it; an empty or blank path deletes the override and returns the
// game folder found without it. Writing fails with "save game folder: " and the system's text; a
// failed call leaves the override file as it was.
Result<std::string> set_eq_dir(std::string_view path);

}  // namespace skarnwold
