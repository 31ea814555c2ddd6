# The Windows setup program, made by makensis from tools/installer/ortavine.nsi. Used by the Windows
# release build (target ortavine_setup, run by scripts/package windows) and by the installer tests,
# which put a stand-in program where the launcher goes.
if(NOT WIN32)
  return()
endif()

find_program(ORTAVINE_MAKENSIS makensis)
find_program(ORTAVINE_WIXL wixl)
if(NOT ORTAVINE_MAKENSIS OR NOT ORTAVINE_WIXL)
  message(FATAL_ERROR "makensis or wixl not found; `bash scripts/setup windows` installs them")
endif()

find_program(ORTAVINE_CONVERT convert)
if(NOT ORTAVINE_CONVERT)
  message(FATAL_ERROR "ImageMagick's convert not found; `bash scripts/setup` installs it")
endif()

# ortavine_nsis_installer(<target> OUTPUT <setup.exe> VERSION <x.y.z[-pre]> PROGRAM <exe>
#                         LOADER <WebView2Loader.dll> [DEPENDS <targets or files>...])
# adds <target>, which builds <setup.exe> holding <exe> as ortavine.exe and <dll> beside it.
function(ortavine_nsis_installer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT;VERSION;PROGRAM;LOADER" "DEPENDS")
  # The four-part number of the version resource: the release's x.y.z and a zero.
  if(NOT arg_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "ortavine_nsis_installer: '${arg_VERSION}' is not a semantic version")
  endif()
  set(quad "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
  set(script ${PROJECT_SOURCE_DIR}/tools/installer/ortavine.nsi)
  set(licence ${PROJECT_SOURCE_DIR}/packaging/linux/copyright)
  set(icon ${PROJECT_SOURCE_DIR}/icons/icon.ico)
  # The picture beside the welcome and finish pages: the program's icon on the pages' dark ground.
  set(bitmap ${CMAKE_CURRENT_BINARY_DIR}/${target}-wizard.bmp)
  add_custom_command(
    OUTPUT ${bitmap}
    COMMAND ${ORTAVINE_CONVERT} -size 164x314 "xc:#12141c" ( ${PROJECT_SOURCE_DIR}/icons/icon.png -resize 128x128 )
            -gravity north -geometry +0+48 -composite -type TrueColor BMP3:${bitmap}
    DEPENDS ${PROJECT_SOURCE_DIR}/icons/icon.png
    VERBATIM)
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${ORTAVINE_MAKENSIS} -V2 -NOCD -DVERSION=${arg_VERSION} -DVERSION_QUAD=${quad}
            -DPAYLOAD_EXE=${arg_PROGRAM} -DLOADER_DLL=${arg_LOADER} -DLICENSE_FILE=${licence}
            -DICON_FILE=${icon} -DWIZARD_BITMAP=${bitmap} -DOUT_FILE=${arg_OUTPUT} ${script}
    DEPENDS ${script} ${licence} ${icon} ${bitmap} ${arg_DEPENDS}
    COMMENT "Making the setup program ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${arg_OUTPUT})
endfunction()

# ortavine_msi_package(<target> OUTPUT <package.msi> VERSION <x.y.z[-pre]> PROGRAM <exe>
#                      LOADER <WebView2Loader.dll> [DEPENDS <targets or files>...])
# adds <target>, which builds the Windows Installer package of tools/installer/ortavine.wxs. The
# package's version is x.y.z alone: Windows Installer has no pre-release part.
function(ortavine_msi_package target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT;VERSION;PROGRAM;LOADER" "DEPENDS")
  if(NOT arg_VERSION MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)")
    message(FATAL_ERROR "ortavine_msi_package: '${arg_VERSION}' is not a semantic version")
  endif()
  set(version ${CMAKE_MATCH_1})
  set(source ${PROJECT_SOURCE_DIR}/tools/installer/ortavine.wxs)
  set(licence ${PROJECT_SOURCE_DIR}/packaging/linux/copyright)
  set(icon ${PROJECT_SOURCE_DIR}/icons/icon.ico)
  # wixl takes the files from its working folder, under the names they are installed with.
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${target}-files)
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${arg_PROGRAM} ${stage}/ortavine.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${arg_LOADER} ${stage}/WebView2Loader.dll
    COMMAND ${CMAKE_COMMAND} -E copy ${licence} ${stage}/LICENSE.txt
    COMMAND ${CMAKE_COMMAND} -E copy ${icon} ${stage}/icon.ico
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${ORTAVINE_WIXL} -a x64 -D Version=${version} -o ${arg_OUTPUT} ${source}
    DEPENDS ${source} ${licence} ${icon} ${arg_DEPENDS}
    COMMENT "Making the installer package ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${arg_OUTPUT})
endfunction()

# The release's setup program and installer package; the loader is the WebView2 SDK's (cmake/WebView2Sdk.cmake).
if(TARGET ortavine AND ORTAVINE_WEBVIEW2_LOADER)
  ortavine_nsis_installer(ortavine_setup
    OUTPUT ${CMAKE_BINARY_DIR}/ortavine_${PROJECT_VERSION}_x64-setup.exe
    VERSION ${PROJECT_VERSION}
    PROGRAM $<TARGET_FILE:ortavine>
    LOADER ${ORTAVINE_WEBVIEW2_LOADER}
    DEPENDS ortavine ${ORTAVINE_WEBVIEW2_LOADER})
  ortavine_msi_package(ortavine_msi
    OUTPUT ${CMAKE_BINARY_DIR}/ortavine_${PROJECT_VERSION}_x64.msi
    VERSION ${PROJECT_VERSION}
    PROGRAM $<TARGET_FILE:ortavine>
    LOADER ${ORTAVINE_WEBVIEW2_LOADER}
    DEPENDS ortavine ${ORTAVINE_WEBVIEW2_LOADER})
endif()
