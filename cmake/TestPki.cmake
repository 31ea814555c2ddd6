# Development and test builds trust a throwaway CA and a throwaway minisign key made at configure
# time, and talk to a content server on loopback. A release build leaves all of this out.
if(NOT ORTAVINE_TEST_PKI)
  return()
endif()

set(ORTAVINE_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/test-pki)
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make-test-pki ${ORTAVINE_TEST_PKI_DIR}
                RESULT_VARIABLE pki_result)
if(NOT pki_result EQUAL 0)
  message(FATAL_ERROR "could not make the test keys in ${ORTAVINE_TEST_PKI_DIR}")
endif()

# The port where tests start their content server; the build's origins point there.
set(ORTAVINE_TEST_PORT 18443)
set(ORTAVINE_TEST_ORIGIN "https://127.0.0.1:${ORTAVINE_TEST_PORT}")
set(ORTAVINE_CONTENT_ORIGIN ${ORTAVINE_TEST_ORIGIN})
set(ORTAVINE_LEADERBOARD_ORIGIN ${ORTAVINE_TEST_ORIGIN})
set(ORTAVINE_FONT_ORIGIN ${ORTAVINE_TEST_ORIGIN})
# Where the programs of the build see the keys (drive Z: under wine).
set(test_pki_dir_seen ${ORTAVINE_TEST_PATH_PREFIX}${ORTAVINE_TEST_PKI_DIR})
set(ORTAVINE_CA_FILE ${test_pki_dir_seen}/ca.pem)
file(READ ${ORTAVINE_TEST_PKI_DIR}/minisign.pub.b64 ORTAVINE_UPDATER_PUBKEY)
string(STRIP "${ORTAVINE_UPDATER_PUBKEY}" ORTAVINE_UPDATER_PUBKEY)

# Tests find the keys and the port through this target.
add_library(ortavine_test_pki INTERFACE)
target_compile_definitions(ortavine_test_pki INTERFACE
  ORTAVINE_TEST_PKI_DIR="${test_pki_dir_seen}"
  ORTAVINE_TEST_PORT=${ORTAVINE_TEST_PORT})
