# Installs the end-to-end test's npm packages into DIR with `npm ci`, unless the
# packages of the current lock file are already there.
set(stamp ${DIR}/node_modules/.kestrane-lock.json)
if(EXISTS ${stamp})
  file(SHA256 ${DIR}/package-lock.json want)
  file(SHA256 ${stamp} have)
  if(want STREQUAL have)
    message(STATUS "npm packages up to date in ${DIR}")
    return()
  endif()
endif()
execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE result
  TIMEOUT 300)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DIR}: ${result}")
endif()
file(COPY_FILE ${DIR}/package-lock.json ${stamp})
