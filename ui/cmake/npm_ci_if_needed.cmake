# Installs the page's npm packages from the lock file unless node_modules already matches it.
# Every build folder shares ui/node_modules, and npm ci starts by deleting it, so it runs only when
# the lock file is newer than the installed tree. Called with -DUI_DIR, -DNPM and -DSTAMP.
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "Installing the page's npm packages")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund
                  WORKING_DIRECTORY ${UI_DIR}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
file(TOUCH ${STAMP})
