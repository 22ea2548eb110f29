#pragma once

#include <chrono>
#include <string>

// `version`, generated from project(skarnwold_launcher VERSION ...) in CMakeLists.txt.
#include "outside/version.h"

// The launcher's build-time settings. Each value is fixed when the program is built (CMake cache
// variables of the same name, upper case with the prefix SKARNWOLD_); there is no configuration at
// run time. Only a build made with SKARNWOLD_TEST_OVERRIDES lets an environment variable of the
// setting's CMake name replace the value, so that tests can aim the launcher at a local server.
namespace skarnwold::settings {

inline constexpr const char* product_name = "Skarnwold Launcher";
inline constexpr const char* description = "Skarnwold EverQuest Emulator Launcher";
inline constexpr const char* author = "Skarnwold";

// The flavour of the launcher (SKARNWOLD_PLATFORM, "linux" or "macos"). It decides the folders,
// how Wine is found and checked, the first setup step and the program that opens addresses; every
// other part of the launcher is the same in both. A test build's override that names neither
// keeps the built-in flavour.
enum class Platform { linux_desktop, macos };
Platform platform();
// "linux" or "macos", as get_platform answers.
std::string platform_name();

std::string app_identifier();
// Ends in "/"; the manifest, the client archive and the mod packs live under it.
std::string patch_base_url();
// Further base addresses of the signed chunk store, separated by spaces, each ending in "/":
// mirrors or CDNs tried in order after patch_base_url() (see downloads.h: patch_addresses).
std::string patch_mirrors();
std::string status_url();
// host:port of the login server written into the client's "eqhost.txt".
std::string login_server();
std::string whisky_download_url();
// Linux: the page offered when the distribution has no Wine package the launcher knows.
std::string wine_download_url();
std::string launcher_update_endpoint();
std::string site_base_url();
std::string discord_invite_url();
// The minisign public key that signs launcher releases; empty when the build has none.
std::string update_pubkey();
// The minisign public key that signs the patch host's release documents (the signed chunk store),
// in the same form as the update key; empty when the build has none, and then only the manifest
// is used.
std::string patch_pubkey();
std::string whisky_app_path();
// Linux: the Wine program tried last, after the player's choice and PATH (Debian's wine64).
std::string system_wine();
// Linux: the os-release file whose ID and ID_LIKE name the distribution.
std::string os_release_file();
// The program that shows an address in the player's browser or a folder in the file browser: the
// setting when it is set, else the flavour's own ("xdg-open" on Linux, "open" on macOS).
std::string open_program();
// A file of CA certificates for HTTPS; empty means the system's trust store.
std::string ca_bundle();

// True in a test build (SKARNWOLD_TEST_OVERRIDES), the only kind of build that lets a WebDriver
// drive its window.
bool is_test_build();

// The total time limit of each kind of request, from connecting until the last byte of the body:
// the status probe 3 s, the patch manifest 15 s, each patch file 120 s, a mod pack 600 s, the base
// client archive 7,200 s. A test build may shorten one through the environment variable
// SKARNWOLD_<KIND>_TIME_LIMIT_MS (STATUS, MANIFEST, PATCH_FILE, MOD_PACK, BASE_CLIENT), a whole
// number of milliseconds, so that a stalled server can be tested without waiting for minutes.
std::chrono::milliseconds status_time_limit();
std::chrono::milliseconds manifest_time_limit();
std::chrono::milliseconds patch_file_time_limit();
std::chrono::milliseconds mod_pack_time_limit();
std::chrono::milliseconds base_client_time_limit();

// Downloads to a file: a transfer that moves less than 1 KiB a second for the stall time (30 s)
// ends as stalled; a failed attempt is retried after the retry delay (1 s), doubling while attempts
// make no progress. A test build may shorten them through SKARNWOLD_DOWNLOAD_STALL_TIME_MS and
// SKARNWOLD_DOWNLOAD_RETRY_DELAY_MS.
std::chrono::milliseconds download_stall_time();
std::chrono::milliseconds download_retry_delay();

// How long launch_eq watches the game after starting it (5 s): a game that ends within this time
// is reported as having closed right after it started. A test build may change it through
// SKARNWOLD_GAME_EARLY_EXIT_MS.
std::chrono::milliseconds game_early_exit_time();

}  // namespace skarnwold::settings
