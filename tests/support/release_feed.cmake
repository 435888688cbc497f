# The release feed and archives on top of the store simulator, with minisign
# signing and tar.gz building for updater tests.
find_package(LibArchive REQUIRED)
cb_support_lib(release_feed
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_feed.cpp
  LIBS store_sim agent_core_jobs LibArchive::LibArchive nlohmann_json::nlohmann_json)
