#pragma once

// One fake store serving both sides an agent talks to on one address: the
// job store answers the worker's traffic, the pairing store the pairing and
// revocation endpoints. A device the pairing side hands out, by code or by an
// approved browser request, becomes known to the job store before the agent
// hears of it, so its first poll is already accepted.

#include <string>

#include "tests/support/job_store.hpp"
#include "tests/support/pairing_store.hpp"
#include "tests/support/store_sim.hpp"

namespace test_support {

struct CombinedStore {
  CombinedStore() {
    pairing.on_issue([this](const IssuedDevice& d) { jobs.add_device(d.token, d.device_id, "Label"); });
  }
  // The pairing store's handlers run on the job store's server: it stops
  // serving before the pairing store (declared after it) is destroyed.
  ~CombinedStore() { jobs.sim().stop(); }
  CombinedStore(const CombinedStore&) = delete;
  CombinedStore& operator=(const CombinedStore&) = delete;

  std::string base_url() const { return jobs.sim().base_url(); }
  StoreSim& sim() { return jobs.sim(); }

  JobStore jobs;
  PairingStore pairing{jobs.sim(), PairingStore::WorkerTraffic::Leave};
};

}  // namespace test_support
