# Every build-time setting of the launcher, with its production default. Each is a cache variable,
# so a build can set its own value with -DNAME=VALUE; src/outside/settings.h.in compiles them in.
set(SKARNWOLD_APP_IDENTIFIER "org.skarnwold.launcher" CACHE STRING "Reverse-DNS application identifier")
set(SKARNWOLD_PATCH_BASE_URL "https://patch.skarnwold.example/" CACHE STRING
    "Patch host; must end in a slash")
set(SKARNWOLD_STATUS_URL "https://status.skarnwold.example/status.json" CACHE STRING
    "Server status document")
set(SKARNWOLD_LOGIN_SERVER "login.skarnwold.example:5999" CACHE STRING
    "Login server written into the client's eqhost.txt (host:port)")
set(SKARNWOLD_WHISKY_DOWNLOAD_URL "https://skarnwold.example/whisky" CACHE STRING
    "Page where players download Whisky")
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
set(SKARNWOLD_OPEN_PROGRAM "xdg-open" CACHE STRING
    "Program that shows an address in the browser (\"open\" on macOS)")
set(SKARNWOLD_CA_BUNDLE "" CACHE STRING
    "CA certificates file for HTTPS; empty: the system's trust store")
