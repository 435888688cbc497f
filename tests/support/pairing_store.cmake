# The pairing endpoints of the simulated store (codes, browser requests,
# cancels, revocations) on top of the store simulator.
cb_support_lib(pairing_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairing_store.cpp
  LIBS store_sim nlohmann_json::nlohmann_json)
