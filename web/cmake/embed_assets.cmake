# Writes the built web content as C++ byte arrays, one per file, plus a table
# from each file's path (relative to the page's base) to its bytes.
#
# Inputs: DIST (the Vite output directory), OUT (the .inc file to write),
# FILES (the paths to embed, relative to DIST, separated by "|").

string(REPLACE "|" ";" FILES "${FILES}")

set(_cb_text "// Generated from the built web content by embed_assets.cmake; do not edit.\n\n")
set(_cb_table "")
set(_cb_index 0)
foreach(_cb_rel IN LISTS FILES)
  set(_cb_path "${DIST}/${_cb_rel}")
  if(NOT EXISTS "${_cb_path}")
    message(FATAL_ERROR "The web build did not produce ${_cb_rel}")
  endif()
  file(READ "${_cb_path}" _cb_hex HEX)
  string(LENGTH "${_cb_hex}" _cb_len)
  if(_cb_len EQUAL 0)
    message(FATAL_ERROR "The web build produced an empty ${_cb_rel}")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _cb_bytes "${_cb_hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" _cb_bytes "${_cb_bytes}")
  string(APPEND _cb_text "constexpr unsigned char asset_${_cb_index}[] = {\n${_cb_bytes}\n};\n\n")
  string(APPEND _cb_table "    Asset{\"${_cb_rel}\", asset_${_cb_index}},\n")
  math(EXPR _cb_index "${_cb_index} + 1")
endforeach()
string(APPEND _cb_text "constexpr Asset assets[] = {\n${_cb_table}};\n")

# Rewrite only on change, so an unchanged web build does not recompile.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _cb_old)
  if(_cb_old STREQUAL _cb_text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_cb_text}")
