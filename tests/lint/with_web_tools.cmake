# Runs one check that needs the web tools (Prettier, ESLint) for CTest,
# installing web/node_modules first when it is missing or out of date.
#
# Inputs: WEB_DIR, NPM, WORKING_DIR (where the check runs) and CHECK (the
# command, its words separated by "|").

include("${CMAKE_CURRENT_LIST_DIR}/../../web/cmake/npm_ci.cmake")
# Let other build trees install or build while the check runs.
file(LOCK "${_cb_lock_dir}/crateblossom-web-npm-${_cb_key}.lock" RELEASE)

string(REPLACE "|" ";" _cb_check "${CHECK}")
execute_process(
  COMMAND ${_cb_check}
  WORKING_DIRECTORY "${WORKING_DIR}"
  RESULT_VARIABLE _cb_rc)
if(NOT _cb_rc EQUAL 0)
  string(REPLACE "|" " " _cb_shown "${CHECK}")
  message(FATAL_ERROR "${_cb_shown} failed (exit ${_cb_rc})")
endif()
