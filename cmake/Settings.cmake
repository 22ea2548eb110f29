# Every build-time setting of the launcher, with its production default. Each is a cache variable,
# so a build can set its own value with -DNAME=VALUE; src/outside/settings.h.in compiles them in.
# The flavour of the launcher: where it keeps its files, how it finds Wine, its first setup step and
# the program that opens addresses. It follows the system the build runs on unless set.
if(CMAKE_HOST_APPLE)
  set(skarnwold_host_platform "macos")
else()
  set(skarnwold_host_platform "linux")
endif()
set(SKARNWOLD_PLATFORM "${skarnwold_host_platform}" CACHE STRING "Flavour of the launcher: linux or macos")
set_property(CACHE SKARNWOLD_PLATFORM PROPERTY STRINGS linux macos)
if(NOT SKARNWOLD_PLATFORM MATCHES "^(linux|macos)$")
  message(FATAL_ERROR "SKARNWOLD_PLATFORM must be linux or macos, not \"${SKARNWOLD_PLATFORM}\"")
endif()
set(SKARNWOLD_APP_IDENTIFIER "org.skarnwold.launcher" CACHE STRING "Reverse-DNS application identifier")
set(SKARNWOLD_PATCH_BASE_URL "https://patch.skarnwold.example/" CACHE STRING
    "Patch host; must end in a slash")
set(SKARNWOLD_PATCH_MIRRORS "" CACHE STRING
    "Further base addresses of the patch host's signed chunk store (mirrors, CDNs), separated by spaces, each ending in a slash; tried in order after the patch host")
set(SKARNWOLD_STATUS_URL "https://status.skarnwold.example/status.json" CACHE STRING
    "Server status document")
set(SKARNWOLD_LOGIN_SERVER "login.skarnwold.example:5999" CACHE STRING
    "Login server written into the client's eqhost.txt (host:port)")
set(SKARNWOLD_WHISKY_DOWNLOAD_URL "https://skarnwold.example/whisky" CACHE STRING
    "Page where players download Whisky")
set(SKARNWOLD_WINE_DOWNLOAD_URL "https://skarnwold.example/wine" CACHE STRING
    "Page where Linux players whose distribution has no known Wine package find one")
set(SKARNWOLD_LAUNCHER_UPDATE_ENDPOINT "https://patch.skarnwold.example/patch/launcher/manifest.json"
    CACHE STRING "Release document of the launcher's self-update")
set(SKARNWOLD_SITE_BASE_URL "https://skarnwold.example" CACHE STRING
    "Community site; the page links to /wiki, /forums and /changelog under it")
set(SKARNWOLD_DISCORD_INVITE_URL "https://skarnwold.example/discord" CACHE STRING "Discord invitation")
set(SKARNWOLD_UPDATE_PUBKEY "" CACHE STRING
    "minisign public key (base64 of the key file's text) that signs launcher releases; empty: no update is ever installed")
set(SKARNWOLD_PATCH_PUBKEY "" CACHE STRING
    "minisign public key (base64 of the key file's text) that signs the patch host's release documents; empty: the launcher patches from the manifest only")
set(SKARNWOLD_WHISKY_APP_PATH "/Applications/Whisky.app" CACHE STRING "Where Whisky is installed")
set(SKARNWOLD_SYSTEM_WINE "/usr/lib/wine/wine64" CACHE STRING
    "On Linux, the Wine program tried when the player chose none and PATH has none (Debian's)")
set(SKARNWOLD_OS_RELEASE_FILE "/etc/os-release" CACHE STRING
    "On Linux, the file that names the distribution (its Wine package is suggested)")
set(SKARNWOLD_OPEN_PROGRAM "" CACHE STRING
    "Program that shows an address in the browser; empty: xdg-open on Linux, open on macOS")
set(SKARNWOLD_CA_BUNDLE "" CACHE STRING
    "CA certificates file for HTTPS; empty: the system's trust store")
