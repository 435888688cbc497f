# The job side of the fake store (queues, long poll, documents, acks, printer
# reports, faults) on top of the store simulator.
cb_support_lib(job_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_store.cpp
  LIBS store_sim nlohmann_json::nlohmann_json)
