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
set(CPACK_ARCHIVE_FILE_NAME "skarnwold-launcher-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
# Folders in the packages are 0755 whatever the umask of the machine that builds them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Wine is what the launcher runs the game with; the player may choose another, so it is only
# recommended. xdg-utils opens addresses and the logs folder.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wine64 | wine, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Installs, patches and starts the Skarnwold game client\n"
    "The launcher installs the Windows client of the Skarnwold EverQuest emulator server, keeps it\n"
    "patched against the server's manifest and starts it with the system's Wine.")
include(CPack)
