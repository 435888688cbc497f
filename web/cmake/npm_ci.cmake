# Installs web/node_modules with `npm ci`, but only when it is missing or
# package-lock.json changed since the last install. Several build trees share
# one web/ source directory, so the check and the install run under a lock
# that every build tree on this machine agrees on.
#
# Inputs: WEB_DIR (the web/ source directory), NPM (the npm executable).

if(NOT WEB_DIR OR NOT NPM)
  message(FATAL_ERROR "npm_ci.cmake needs WEB_DIR and NPM")
endif()

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(_cb_lock_dir "$ENV{TMPDIR}")
else()
  set(_cb_lock_dir "/tmp")
endif()
string(MD5 _cb_key "${WEB_DIR}")
file(LOCK "${_cb_lock_dir}/crateblossom-web-npm-${_cb_key}.lock"
  GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE _cb_lock_result)
if(NOT _cb_lock_result EQUAL 0)
  message(FATAL_ERROR "Could not lock the npm install of ${WEB_DIR}: ${_cb_lock_result}")
endif()

set(_cb_stamp "${WEB_DIR}/node_modules/.crateblossom-npm-ci")
if(EXISTS "${_cb_stamp}" AND NOT "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${_cb_stamp}")
  return()
endif()

message(STATUS "Installing the web build tools (npm ci) in ${WEB_DIR}")
execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE _cb_rc)
if(NOT _cb_rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${WEB_DIR} (exit ${_cb_rc})")
endif()
file(TOUCH "${_cb_stamp}")
