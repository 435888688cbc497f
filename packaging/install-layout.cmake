# Runs at install time (cmake --install, cpack): lays out the parts of the
# install tree that depend on where it is installed, and writes the program
# folder's MANIFEST. Runs once per component (CB_LAYOUT_PART "agent": the
# launcher, the user unit and the MANIFEST; "desktop": the desktop entry).
# Set by the caller:
#   CB_LAYOUT_PART               agent or desktop
#   CB_VERSION, CB_PLATFORM      the release this is
#   CB_PROGRAM_ENTRIES           the entries installed into the program folder
#   CB_DESKTOP_TEMPLATE          com.crateblossom.printagent.desktop.in
#   CB_UNIT_TEMPLATE             systemd/crateblossom-print.service.in
# CMAKE_INSTALL_PREFIX is the prefix the tree runs from; DESTDIR, when set,
# is where that prefix is staged (a package build).

cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

set(prefix "${CMAKE_INSTALL_PREFIX}")
set(root "$ENV{DESTDIR}${prefix}")
set(program_dir "${root}/lib/crateblossom-print")
set(launcher "${prefix}/bin/crateblossom-print")

if(launcher MATCHES "[\n\r\t]")
  message(FATAL_ERROR "the install prefix must not contain a line break or tab: ${prefix}")
endif()

if(CB_LAYOUT_PART STREQUAL "agent")
# The launcher: a relative link, so the tree works wherever it is unpacked.
file(MAKE_DIRECTORY "${root}/bin")
file(REMOVE "${root}/bin/crateblossom-print")
file(CREATE_LINK "../lib/crateblossom-print/crateblossom-print" "${root}/bin/crateblossom-print" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${root}/bin/crateblossom-print")
message(STATUS "Installing: ${root}/bin/crateblossom-print -> ../lib/crateblossom-print/crateblossom-print")
endif()

if(CB_LAYOUT_PART STREQUAL "desktop")
# Exec= of a desktop entry: an argument with a reserved character goes in
# double quotes with ", `, $ and \ escaped; "%" is doubled everywhere
# (field codes); then the value's own escaping doubles each backslash.
set(exec_arg "${launcher}")
if(exec_arg MATCHES "[ \t\"'\\\\><~|&;$*?#()`=]")
  string(REPLACE "\\" "\\\\" exec_arg "${exec_arg}")
  string(REPLACE "\"" "\\\"" exec_arg "${exec_arg}")
  string(REPLACE "`" "\\`" exec_arg "${exec_arg}")
  string(REPLACE "$" "\\$" exec_arg "${exec_arg}")
  set(exec_arg "\"${exec_arg}\"")
endif()
string(REPLACE "%" "%%" exec_arg "${exec_arg}")
string(REPLACE "\\" "\\\\" exec_arg "${exec_arg}")
set(CB_DESKTOP_EXEC "${exec_arg}")
configure_file("${CB_DESKTOP_TEMPLATE}" "${root}/share/applications/com.crateblossom.printagent.desktop" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${root}/share/applications/com.crateblossom.printagent.desktop")
message(STATUS "Installing: ${root}/share/applications/com.crateblossom.printagent.desktop")
endif()

if(CB_LAYOUT_PART STREQUAL "agent")
# ExecStart= of a systemd unit: quoted with C-style escapes when needed, and
# "%" doubled (unit specifiers).
set(unit_arg "${launcher}")
if(unit_arg MATCHES "[ \t\"'\\\\;]")
  string(REPLACE "\\" "\\\\" unit_arg "${unit_arg}")
  string(REPLACE "\"" "\\\"" unit_arg "${unit_arg}")
  set(unit_arg "\"${unit_arg}\"")
endif()
string(REPLACE "%" "%%" unit_arg "${unit_arg}")
set(CB_EXEC "${unit_arg}")
configure_file("${CB_UNIT_TEMPLATE}" "${root}/lib/systemd/user/crateblossom-print.service" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${root}/lib/systemd/user/crateblossom-print.service")
message(STATUS "Installing: ${root}/lib/systemd/user/crateblossom-print.service")

# The MANIFEST names what this install put into the program folder, never
# what else happens to be there: the updater refuses a folder holding more.
set(entries ${CB_PROGRAM_ENTRIES} MANIFEST)
list(SORT entries COMPARE STRING)
set(text "# crateblossom-print ${CB_VERSION} ${CB_PLATFORM}\n")
foreach(e IN LISTS entries)
  string(APPEND text "${e}\n")
endforeach()
file(WRITE "${program_dir}/MANIFEST" "${text}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${program_dir}/MANIFEST")
message(STATUS "Installing: ${program_dir}/MANIFEST")

file(GLOB present RELATIVE "${program_dir}" "${program_dir}/*")
foreach(p IN LISTS present)
  if(NOT p IN_LIST entries)
    message(WARNING "${program_dir} holds \"${p}\", which this install did not put there; "
                    "the program will refuse to update itself until it is removed")
  endif()
endforeach()
endif()

cmake_policy(POP)
