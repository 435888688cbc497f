# Runs the web component tests (`npm test`) for CTest, installing the build
# tools first when they are missing.
#
# Inputs: WEB_DIR, NPM, SHOP_SUFFIX (the agent's shop-domain suffix).

include("${CMAKE_CURRENT_LIST_DIR}/npm_ci.cmake")
# Let other build trees install or build while the tests run.
file(LOCK "${_cb_lock_dir}/crateblossom-web-npm-${_cb_key}.lock" RELEASE)

set(ENV{CB_SHOP_SUFFIX} "${SHOP_SUFFIX}")
execute_process(
  COMMAND "${NPM}" test
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE _cb_rc)
if(NOT _cb_rc EQUAL 0)
  message(FATAL_ERROR "web component tests failed (exit ${_cb_rc})")
endif()
