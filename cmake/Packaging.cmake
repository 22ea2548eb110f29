# The packages CPack makes from the install tree (see desktop/CMakeLists.txt):
#   cpack -G DEB   skarnwold-launcher_VERSION_amd64.deb, installed under /usr by the package manager
#   cpack -G TGZ   skarnwold-launcher-VERSION-linux-x86_64.tar.gz, the same tree for ~/.local
set(CPACK_PACKAGE_NAME "skarnwold-launcher")
set(CPACK_PACKAGE_VENDOR "Skarnwold")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Installs, patches and starts the Skarnwold game client")
set(CPACK_PACKAGE_HOMEPAGE_URL "${SKARNWOLD_SITE_BASE_URL}")
set(CPACK_PACKAGE_CONTACT "Skarnwold <launcher@skarnwold.example>")
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# The archive's name; the Debian package takes its own (DEB-DEFAULT below). CMake before 3.31 reads
# CPACK_ARCHIVE_FILE_NAME only for component packages, hence the package file name.
set(CPACK_PACKAGE_FILE_NAME "skarnwold-launcher-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
# Folders in the packages are 0755 whatever the umask of the machine that builds them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian's "games" section is for packages with a game in /usr/games; the launcher is not the game.
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Wine is what the launcher runs the game with; the player may choose another, so it is only
# recommended. xdg-utils opens addresses and the logs folder.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wine64 | wine, xdg-utils")
# The extended description under the summary line, which CPack puts first itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The launcher installs the Windows client of the Skarnwold EverQuest emulator\n"
    "server, keeps it patched against the server's manifest and starts it with the\n"
    "system's Wine.")
include(CPack)
