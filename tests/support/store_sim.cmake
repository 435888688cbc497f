# The store simulator: an in-process HTTP/HTTPS stand-in for the store API.
find_package(OpenSSL REQUIRED)
cb_support_lib(store_sim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_sim.cpp
  LIBS PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto agent_core_base Threads::Threads)
