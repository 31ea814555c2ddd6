# The Debian package of the launcher (cpack -G DEB, run by scripts/package on a release build).
# Everything it holds comes from the install rules in Install.cmake.
#
# lintian finds no error or warning. At the info level (lintian -I) it still names:
# - binary-has-unneeded-section .comment: CPack strips with plain `strip`, which keeps the
#   compiler's version notes; they cost a few hundred bytes.
# - spelling-error-in-binary "expepected", "ofThe": pieces of the updater settings' error texts
#   lie side by side without a terminating zero ("... a list of" + "The configured ..."), and
#   lintian reads two of them as one word; no text of the program is misspelt.
if(NOT TARGET ortavine OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ortavine)
set(CPACK_PACKAGE_VENDOR quellmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher of the game Ortavine")
# Lines of the long description stay under 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps a local copy of the game Ortavine in line with the studio's content
server, downloading what is missing or changed with live progress, starts
the game in a fullscreen window and shows the game's leaderboard. The game's
files are kept in the player's data folder.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORTAVINE_PACKAGE_MAINTAINER})
# Not "games": Debian keeps that section for packages with the game itself in /usr/games, while
# this one holds the launcher in /usr/bin and the game arrives in each player's data folder.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the libraries the program is linked with and names their packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
