# The third-party libraries of a Windows build, from the prefix scripts/windows-deps fills: all
# static, so each target also carries the Windows libraries and the defines a static build needs.
if(NOT EXISTS ${ORTAVINE_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "No third-party libraries for Windows in ${ORTAVINE_WINDOWS_DEPS}: run scripts/windows-deps")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)

find_library(ORTAVINE_LIBARCHIVE NAMES archive REQUIRED)
find_library(ORTAVINE_ZLIB NAMES z REQUIRED)
find_path(ORTAVINE_LIBARCHIVE_INCLUDE archive.h REQUIRED)
add_library(PkgConfig::LIBARCHIVE INTERFACE IMPORTED)
target_include_directories(PkgConfig::LIBARCHIVE INTERFACE ${ORTAVINE_LIBARCHIVE_INCLUDE})
target_link_libraries(PkgConfig::LIBARCHIVE INTERFACE ${ORTAVINE_LIBARCHIVE} ${ORTAVINE_ZLIB})
target_compile_definitions(PkgConfig::LIBARCHIVE INTERFACE LIBARCHIVE_STATIC)

find_path(ORTAVINE_HTTPLIB_INCLUDE httplib.h REQUIRED)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB INTERFACE ${ORTAVINE_HTTPLIB_INCLUDE})
# The header-only form from the source package, with HTTPS through the prefix's OpenSSL.
target_compile_definitions(PkgConfig::HTTPLIB INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)
