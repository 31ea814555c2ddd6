# Where an installed launcher puts its files on Linux: the program, the desktop entry, the icon in
# the freedesktop theme's sizes, the software-centre metadata, a manual page and the Debian
# changelog and copyright notice. The game cache is the player's and is never installed or removed.
if(NOT TARGET ortavine OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
include(GNUInstallDirs)

set(ORTAVINE_PACKAGE_MAINTAINER "quellmark <packages@quellmark.net>" CACHE STRING
    "Maintainer of the Linux package: name and mail address")
# The release's date goes into the software-centre metadata and the Debian changelog. Unless a
# studio gives one, it is the date of the commit being built (looked up at every configure), not
# the day the package happens to be built.
set(ORTAVINE_RELEASE_DATE "" CACHE STRING "Release date (YYYY-MM-DD) of the Linux package; empty: the commit's")
set(release_date ${ORTAVINE_RELEASE_DATE})
if(NOT release_date)
  execute_process(COMMAND git log -1 --format=%cd --date=format:%Y-%m-%d
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE release_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT release_date)
  string(TIMESTAMP release_date "%Y-%m-%d" UTC)
endif()
if(NOT release_date MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "ORTAVINE_RELEASE_DATE must read YYYY-MM-DD, not '${release_date}'")
endif()
execute_process(COMMAND date -u -R -d "${release_date} 12:00:00"
                OUTPUT_VARIABLE release_date_rfc2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

set(packaging ${PROJECT_SOURCE_DIR}/packaging/linux)
set(staged ${CMAKE_BINARY_DIR}/packaging)
configure_file(${packaging}/net.quellmark.ov.metainfo.xml ${staged}/net.quellmark.ov.metainfo.xml @ONLY)
configure_file(${packaging}/ortavine.6 ${staged}/ortavine.6 @ONLY)
configure_file(${packaging}/changelog.in ${staged}/changelog @ONLY)

# Debian wants manual pages and changelogs compressed, without a name or time in the gzip header.
add_custom_command(OUTPUT ${staged}/ortavine.6.gz ${staged}/changelog.gz
                   COMMAND gzip -9 -n -f -k ${staged}/ortavine.6 ${staged}/changelog
                   DEPENDS ${staged}/ortavine.6 ${staged}/changelog
                   VERBATIM)
add_custom_target(ortavine_packaging_files ALL DEPENDS ${staged}/ortavine.6.gz ${staged}/changelog.gz)

install(TARGETS ortavine RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/icons/ortavine.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
file(GLOB icon_sizes RELATIVE ${PROJECT_SOURCE_DIR}/icons/hicolor ${PROJECT_SOURCE_DIR}/icons/hicolor/*x*)
foreach(size ${icon_sizes})
  install(FILES ${PROJECT_SOURCE_DIR}/icons/hicolor/${size}/apps/net.quellmark.ov.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME net.quellmark.ov.svg)
install(FILES ${staged}/net.quellmark.ov.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${staged}/ortavine.6.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES ${staged}/changelog.gz ${packaging}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
