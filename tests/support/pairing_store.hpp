#pragma once

// The pairing side of a simulated store API, on top of StoreSim: dashboard
// codes that pair or are refused, browser pairing requests that a test moves
// through pending, seen, approved, refused and expired, their cancellation,
// and device revocation. It also answers a freshly paired worker (an empty
// jobs poll, an accepted printer report) so pairing tests can see the worker
// start with the token it was given.
//
// Tokens are checked like the real service does: status polls and cancels
// need the request's poll token as bearer, revocation and worker traffic the
// device token (a revoked token gets 401).
//
// Free of any test framework so the devstore tool can link it too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/store_sim.hpp"

namespace test_support {

// One device the service handed out, by code or by an approved request.
struct IssuedDevice {
  std::string device_id;
  std::string token;  // "cbd_" + 32 hex digits
  std::string shop;
  std::string name;  // the "name" the agent sent
  bool revoked = false;
};

enum class RequestStage { Pending, Approved, Failed, Expired, Cancelled };

// One browser pairing request.
struct PairingRequestInfo {
  std::string request_id;
  std::string poll_token;
  std::string user_code;
  std::string browser_url;
  std::string shop;
  std::string name;  // the "name" the agent sent
  std::uint64_t expires_in = 600;
  std::uint64_t interval = 5;
  RequestStage stage = RequestStage::Pending;
  bool seen = false;
  std::optional<std::uint64_t> retry_in;
  std::string failure_code;                 // for Failed
  std::optional<IssuedDevice> device;       // for Approved
  std::vector<SimClock::time_point> polls;  // status polls with the right poll token
};

class PairingStore {
 public:
  // What answers a paired device's jobs polls and printer reports.
  enum class WorkerTraffic {
    Answer,  // this store: an empty poll, an accepted report
    Leave,   // routes installed on `sim` by someone else (a JobStore on the same simulator)
  };

  // Installs the routes on `sim`; `sim` must outlive this object's use.
  explicit PairingStore(StoreSim& sim, WorkerTraffic worker = WorkerTraffic::Answer);

  // Called with every device handed out (by code or by approval), before the
  // agent hears of it, so that a job store can know its token in time. Runs
  // under this store's lock: it must not call back into this store.
  void on_issue(std::function<void(const IssuedDevice&)> hook);

  // ---- pairing by code
  // A code that pairs once with `shop`. Without a device id the service
  // makes up a fresh one.
  void accept_code(std::string code, std::string shop, std::optional<std::string> device_id = {},
                   std::optional<std::string> name = {});
  // A code refused with `status` and {"error": message}.
  void refuse_code(std::string code, int status, std::string message);

  // ---- browser pairing
  // The "expires_in", "interval" and pending "retry_in" of requests started
  // from now on.
  void set_request_timing(std::uint64_t expires_in, std::uint64_t interval,
                          std::optional<std::uint64_t> retry_in = std::nullopt);
  // Starts for this shop domain are refused with `status` and {"error": message}.
  void refuse_shop(std::string shop, int status, std::string message);

  std::vector<PairingRequestInfo> requests() const;
  std::optional<PairingRequestInfo> request(const std::string& request_id) const;
  // Waits until `n` requests were started; the n-th (1-based), or nothing on time-out.
  std::optional<PairingRequestInfo> wait_for_request(std::size_t n, SimClock::duration timeout) const;
  // Waits until the request got `n` status polls.
  bool wait_for_polls(const std::string& request_id, std::size_t n, SimClock::duration timeout) const;

  void mark_seen(const std::string& request_id);
  void set_retry_in(const std::string& request_id, std::optional<std::uint64_t> seconds);
  // Approves the request; the device is issued now (with `device_id` when
  // given, so a test can have the service hand out an id again).
  IssuedDevice approve(const std::string& request_id, std::optional<std::string> device_id = {},
                       std::optional<std::string> name = {});
  void refuse(const std::string& request_id, std::string code);
  // From now on the status path answers 404.
  void expire(const std::string& request_id);

  // Request ids cancelled by the agent (DELETE with the right poll token).
  std::vector<std::string> cancelled() const;
  bool wait_for_cancel(const std::string& request_id, SimClock::duration timeout) const;

  // ---- devices
  std::vector<IssuedDevice> devices() const;
  // Device tokens revoked by the agent, in order.
  std::vector<std::string> revoked_tokens() const;
  bool wait_for_revocations(std::size_t n, SimClock::duration timeout) const;
  // Worker requests (jobs polls and printer reports) that carried this token.
  std::size_t worker_requests(const std::string& token) const;
  bool wait_for_worker_requests(const std::string& token, std::size_t n, SimClock::duration timeout) const;

  // Every device token and poll token handed out so far.
  std::vector<std::string> secrets() const;

 private:
  struct CodeRule {
    std::string shop;
    std::optional<std::string> device_id;
    std::optional<std::string> name;
    int status = 200;
    std::string message;
    bool used = false;
  };

  IssuedDevice issue_locked(const std::string& shop, const std::string& name, std::optional<std::string> device_id);
  std::string fresh(const std::string& prefix, std::size_t hex_digits);
  PairingRequestInfo& find_locked(const std::string& request_id);
  template <class Pred>
  bool wait(Pred pred, SimClock::duration timeout) const;

  SimReply on_pair(SimExchange& ex);
  SimReply on_start(SimExchange& ex);
  SimReply on_status(SimExchange& ex);
  SimReply on_cancel(SimExchange& ex);
  SimReply on_revoke(SimExchange& ex);
  SimReply on_approval_page(SimExchange& ex);
  SimReply on_worker(SimExchange& ex, bool report);

  StoreSim& m_sim;

  // m_mutex guards everything below; m_changed is signalled on every change.
  mutable std::mutex m_mutex;
  std::function<void(const IssuedDevice&)> m_on_issue;
  mutable std::condition_variable m_changed;
  std::map<std::string, CodeRule> m_codes;
  std::map<std::string, std::pair<int, std::string>> m_refused_shops;
  std::vector<PairingRequestInfo> m_requests;
  std::vector<IssuedDevice> m_devices;
  std::vector<std::string> m_revoked;
  std::vector<std::string> m_cancelled;
  std::map<std::string, std::size_t> m_worker_requests;
  std::uint64_t m_expires_in = 600;
  std::uint64_t m_interval = 5;
  std::optional<std::uint64_t> m_retry_in;
  std::uint64_t m_counter = 0;
};

}  // namespace test_support
