# Microsoft's WebView2 SDK, restored by scripts/webview2-sdk into a cache outside the clone. The
# script holds the pinned version, so its --prefix answer is the default folder.
if(NOT ORTAVINE_WEBVIEW2_SDK)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/webview2-sdk --prefix
                  OUTPUT_VARIABLE sdk_dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ORTAVINE_WEBVIEW2_SDK ${sdk_dir} CACHE PATH "Folder of the restored Microsoft.Web.WebView2 package")
endif()
if(NOT EXISTS ${ORTAVINE_WEBVIEW2_SDK}/build/native/include/WebView2.h)
  message(FATAL_ERROR "No WebView2 SDK in ${ORTAVINE_WEBVIEW2_SDK}: run scripts/webview2-sdk")
endif()

add_library(ortavine_webview2_sdk INTERFACE)
# The SDK's header as a system header: its own warnings are not ours to fix.
target_include_directories(ortavine_webview2_sdk SYSTEM INTERFACE ${ORTAVINE_WEBVIEW2_SDK}/build/native/include)
set(ORTAVINE_WEBVIEW2_LOADER ${ORTAVINE_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)

# WebView2.h's IIDs for __uuidof, generated from the header itself, and the one Windows SDK header
# it includes that mingw-w64 lacks.
set(uuids_dir ${CMAKE_BINARY_DIR}/generated/webview2)
execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${ORTAVINE_WEBVIEW2_SDK}/build/native/include/WebView2.h
                        -DOUTPUT=${uuids_dir}/webview2_uuids.hpp -P ${CMAKE_CURRENT_LIST_DIR}/WebView2Uuids.cmake
                COMMAND_ERROR_IS_FATAL ANY)
target_include_directories(ortavine_webview2_sdk SYSTEM INTERFACE ${uuids_dir}
                           ${PROJECT_SOURCE_DIR}/src/shell/webview2/sdk)
