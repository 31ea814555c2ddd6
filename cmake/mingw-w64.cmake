# Cross-compiling for Windows x86-64 with Debian's mingw-w64 in its posix thread model (the win32
# model has no std::thread or std::mutex). Programs run under wine, so ctest can run the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORTAVINE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORTAVINE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORTAVINE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORTAVINE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ORTAVINE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORTAVINE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The third-party libraries cross-built by scripts/windows-deps; the environment variable lets the
# script's own CMake builds (nghttp2, curl, libarchive) find what it built before them.
if(NOT ORTAVINE_WINDOWS_DEPS)
  if(DEFINED ENV{ORTAVINE_WINDOWS_DEPS})
    set(ORTAVINE_WINDOWS_DEPS $ENV{ORTAVINE_WINDOWS_DEPS})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(ORTAVINE_WINDOWS_DEPS $ENV{XDG_CACHE_HOME}/ortavine/windows-deps/current)
  else()
    set(ORTAVINE_WINDOWS_DEPS $ENV{HOME}/.cache/ortavine/windows-deps/current)
  endif()
endif()
set(ORTAVINE_WINDOWS_DEPS ${ORTAVINE_WINDOWS_DEPS} CACHE PATH "Prefix of the cross-built third-party libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${ORTAVINE_MINGW_TRIPLE} ${ORTAVINE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Header-only host packages (nlohmann-json) are found through this hint, not the Linux prefix.
set(ENV{PKG_CONFIG_LIBDIR} ${ORTAVINE_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Quiet wine, with its prefix in the build folder and without the offers to install Mono and
# Gecko when it makes it; run_under_wine prints the stacks of a test that hangs and runs it once more.
find_program(ORTAVINE_WINE NAMES wine wine64)
if(ORTAVINE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all
                                    WINEDLLOVERRIDES=mscoree,mshtml= bash ${CMAKE_CURRENT_LIST_DIR}/../tests/support/run_under_wine
                                    ${ORTAVINE_WINE})
endif()
# Test lists are read when ctest runs, so building needs no wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Everything static, so that the programs (and the tests under wine) need no DLL beside them.
# GCC 12's libstdc++ defines type_info::operator== in two of its static objects under -std=c++23;
# both definitions are the same function, so the linker may keep either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
