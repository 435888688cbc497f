# The private CUPS spooler fixture and the fake lp/lpstat scripts.
cb_support_lib(cups_spooler SOURCES ${CMAKE_CURRENT_LIST_DIR}/cups_spooler.cpp)
target_compile_definitions(cups_spooler PRIVATE
  CB_FAKE_BIN_DIR="${CMAKE_CURRENT_LIST_DIR}/fake-bin")
