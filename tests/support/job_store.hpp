#pragma once

// The job side of a fake store, on top of StoreSim: per device token a queue
// of print jobs served through the real long poll, documents with their exact
// bytes, acknowledgements and printer reports recorded for assertions, and
// scriptable faults. The in-process tests, tools/devstore and the benchmarks
// all use it.
//
//   test_support::JobStore store;                    // HTTP; JobStore(SimOptions::https())
//   ... the agent's API base is store.sim().base_url() ...
//   store.add_device("cbd_token", "dev-1");
//   store.enqueue("cbd_token", {.id = "j1", .format = "zpl", .document = "^XA^XZ"});
//   store.wait_for_acks(1, 10s);
//
// Endpoints (all but documents need "Authorization: Bearer <known token>",
// otherwise 401):
//   GET  /companion/agent/jobs.json?wait=N   held until a job is queued for the
//        token, N seconds pass or the client leaves; answers {"jobs":[...]}
//        with up to batch_size of the queued jobs, oldest first. A job stays
//        queued until it is acknowledged. A poll held while its token is
//        replaced (replace_token) answers 401.
//   POST /companion/agent/jobs/<id>/ack.json recorded; removes the job.
//   POST /companion/agent/printers.json      recorded; answers the device's
//        default printer (or null).
//   GET  /docs/<doc id>                      the document's exact bytes.
//   GET  /moved/<doc id>                     302 to the same document under
//        localhost_url() (another host to a client).
//
// Every method is safe from any thread. The state lives under StoreSim's lock
// so a held poll re-checks its condition whenever the queue changes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/store_sim.hpp"

namespace test_support {

// One job as the store hands it out.
struct StoreJob {
  std::string id{};
  std::string type = "label";
  std::string format = "zpl";
  // Where the agent fetches the document; empty means "/docs/<id>" (a path
  // under the API base) and `document` is served there.
  std::string url{};
  std::optional<std::string> order_id{};
  std::optional<std::string> order_name{};
  std::optional<std::string> printer{};
  std::optional<std::uint32_t> copies{};
  std::string document{};
  // When set, this exact text is the job's entry in the "jobs" array instead
  // of the fields above (for malformed or hostile entries).
  std::optional<std::string> raw_entry{};
};

// The endpoints a fault can be aimed at.
enum class Endpoint { Poll, Download, Ack, Report };

// A scripted misbehaviour of one endpoint.
struct Fault {
  enum class Kind {
    Status,          // answer `status` with `body` (a 5xx, a 404, a 401, ...)
    Drop,            // close the connection without an answer (an ack is recorded but not applied)
    DropAfterApply,  // ack only: applied (job removed), then the connection is closed
    CutBody,         // download only: headers announce the whole document, half is sent, then
                     // close (over TLS the connection is closed before any answer instead)
    HoldForever,     // never answer; ends only when the client leaves
  };
  Kind kind = Kind::Status;
  int status = 500;
  std::string body;

  static Fault server_error(int status = 503) { return {Kind::Status, status, R"({"error":"store unavailable"})"}; }
  static Fault unauthorized() { return {Kind::Status, 401, R"({"error":"unauthorized"})"}; }
  static Fault not_found() { return {Kind::Status, 404, R"({"error":"not found"})"}; }
  // A 200 answer whose body is not a valid jobs answer (or any text given).
  static Fault malformed(std::string body = R"({"jobs":[{"id":7}]})") { return {Kind::Status, 200, std::move(body)}; }
  static Fault drop() { return {Kind::Drop, 0, {}}; }
  static Fault drop_after_apply() { return {Kind::DropAfterApply, 0, {}}; }
  static Fault cut_body() { return {Kind::CutBody, 0, {}}; }
  static Fault hold_forever() { return {Kind::HoldForever, 0, {}}; }
};

struct PollRecord {
  std::string token;
  std::string wait;  // the ?wait= value as sent
  SimClock::time_point received;
  SimClock::time_point answered;
  std::vector<std::string> job_ids;  // the jobs in the answer (none for a fault)
  bool faulted = false;
};

struct AckRecord {
  std::string token;
  std::string job_id;
  std::string body;
  bool applied = false;  // false when a fault dropped it before the store took it
  SimClock::time_point received;
  bool faulted = false;  // a fault answered it (applied or not)
};

struct ReportRecord {
  std::string token;
  std::string body;
  SimClock::time_point received;
};

struct DownloadRecord {
  std::string doc_id;
  SimClock::time_point received;
  SimClock::time_point answered;
  bool faulted = false;
};

class JobStore {
 public:
  // Starts its own simulator, so that no request can reach the handlers
  // after the store is gone: the simulator stops first.
  explicit JobStore(SimOptions options = {});
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  StoreSim& sim() { return m_sim; }
  const StoreSim& sim() const { return m_sim; }

  // Makes a device token known. `default_printer` is the answer to its
  // printer reports.
  void add_device(std::string token, std::string device_id, std::optional<std::string> default_printer = std::nullopt);
  void set_default_printer(const std::string& token, std::optional<std::string> printer);
  std::optional<std::string> device_of(const std::string& token) const;

  // How many queued jobs one poll answer carries at most (default 20).
  void set_batch_size(std::size_t n);

  // Queues a job for the device; its document (when `url` is empty) is served
  // at "/docs/<id>". Returns false for an unknown token.
  bool enqueue(const std::string& token, StoreJob job);
  // Serves bytes at "/docs/<doc_id>" without queueing a job.
  void add_document(std::string doc_id, std::string bytes);
  std::size_t queued(const std::string& token) const;

  // Absolute URLs of a document on this store and behind a redirect to
  // another host.
  std::string doc_url(const std::string& doc_id) const;
  std::string moved_url(const std::string& doc_id) const;

  // The next `count` requests to the endpoint get the fault. Calls queue up:
  // a second inject applies after the first one's requests are used.
  void inject(Endpoint endpoint, Fault fault, std::size_t count = 1);
  // Each later request to the endpoint gets the fault with this probability
  // (a seeded generator, so runs repeat). Replaces any random faults the
  // endpoint had; 0 turns them off.
  void inject_fraction(Endpoint endpoint, Fault fault, double fraction, std::uint32_t seed = 1);
  // Adds one more random fault to the endpoint beside those it has: each
  // request gets at most one of them, this one with probability `fraction`.
  // Returns false (and changes nothing) when the fractions of the endpoint
  // would add up to more than 1 or `fraction` is outside 0..1.
  bool add_fraction(Endpoint endpoint, Fault fault, double fraction);
  // Restarts the generators behind the random faults (one per endpoint, so
  // each endpoint's n-th request draws the same in every run).
  void seed_faults(std::uint32_t seed);
  void clear_faults();

  // The store issues a new token for the device of `old_token`: the device,
  // its default printer and its queue move to `new_token`, and the old token
  // is refused (401) from then on. False when `old_token` is unknown or
  // `new_token` is empty or already known.
  bool replace_token(const std::string& old_token, std::string new_token);

  std::vector<PollRecord> polls() const;
  std::vector<AckRecord> acks() const;
  std::vector<ReportRecord> reports() const;
  std::vector<DownloadRecord> downloads() const;
  // Requests refused with 401 because of an unknown token.
  std::size_t rejected() const;

  // Wait until at least n records exist; false on time-out.
  bool wait_for_polls(std::size_t n, SimClock::duration timeout) const;
  bool wait_for_acks(std::size_t n, SimClock::duration timeout) const;
  bool wait_for_reports(std::size_t n, SimClock::duration timeout) const;

 private:
  struct Device {
    std::string device_id;
    std::optional<std::string> default_printer;
    std::vector<StoreJob> queue;
  };
  struct FaultPlan {
    std::deque<std::pair<Fault, std::size_t>> next;  // fault, requests left
    std::vector<std::pair<Fault, double>> random;    // fault, probability; at most 1 in total
  };

  // All under m_sim's lock.
  std::optional<Fault> take_fault_locked(Endpoint endpoint);
  Device* device_locked(const SimRequest& request);

  SimReply poll(SimExchange& ex);
  SimReply ack(SimExchange& ex);
  SimReply report(SimExchange& ex);
  SimReply download(SimExchange& ex);
  SimReply apply_fault(SimExchange& ex, const Fault& fault, const std::string& document);

  template <class Pred>
  bool wait_for(Pred pred, SimClock::duration timeout) const;
  void changed();

  std::unique_ptr<StoreSim> m_owned;
  StoreSim& m_sim;
  // Signalled (under m_sim's lock) whenever a record is added.
  mutable std::condition_variable m_recorded;

  // Everything below is guarded by m_sim.lock().
  std::map<std::string, Device> m_devices;  // by token
  std::map<std::string, std::string> m_documents;
  std::size_t m_batch_size = 20;
  std::map<Endpoint, FaultPlan> m_faults;
  // One generator per endpoint, so the faults one endpoint draws do not
  // depend on how its requests interleave with those of the others.
  std::map<Endpoint, std::mt19937> m_random;
  std::uint32_t m_seed = 1;
  std::vector<PollRecord> m_polls;
  std::vector<AckRecord> m_acks;
  std::vector<ReportRecord> m_reports;
  std::vector<DownloadRecord> m_downloads;
  std::size_t m_rejected = 0;
};

// The JSON entry of a job in a poll answer (all eight keys; absent ones null).
std::string job_entry_json(const StoreJob& job);

}  // namespace test_support
