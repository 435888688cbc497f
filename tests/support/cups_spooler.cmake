#The private CUPS spooler fixture.
cb_support_lib(cups_spooler SOURCES ${CMAKE_CURRENT_LIST_DIR} / cups_spooler.cpp)
