# ortavine_add_e2e_test(<name> <script.mjs> [TIMEOUT seconds]): registers a node:test file that
# drives the real launcher through the harness in this folder (label e2e). Each runs in a network
# namespace of its own, where the content server's port is always free; within one test run they
# still go one at a time (the content_port lock), as each takes a display, a driver and WebKit, and
# as a machine without user namespaces shares the port.
function(ortavine_add_e2e_test name script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME ${name}
           COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/private-network.sh
                   ${NODE_EXECUTABLE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/${script}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(env
    ORTAVINE_BINARY=$<TARGET_FILE:ortavine>
    ORTAVINE_E2E_OUT=${CMAKE_BINARY_DIR}/e2e-output/${name})
  if(TARGET ortavine_test_pki)
    list(APPEND env ORTAVINE_TEST_PKI_DIR=${ORTAVINE_TEST_PKI_DIR} ORTAVINE_TEST_PORT=${ORTAVINE_TEST_PORT})
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS e2e
    RESOURCE_LOCK content_port
    TIMEOUT ${arg_TIMEOUT}
    ENVIRONMENT "${env}")
endfunction()
