/*
 * Plays the store's side of pairing an agent, on routes registered with a StoreSim. Pairing goes
 * either by a code posted once, or by a request that is started, polled for its status, and
 * approved, refused, expired or cancelled by the test or the approval page. Both ways end in
 * issue_locked, which creates the device token that the revoke and worker routes later check.
 * Request handlers and test calls share their state under m_mutex, and m_changed wakes the waiting
 * methods when a record they count is added.
 */
#include "tests/support/pairing_store.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace test_support {

namespace {

using Json = nlohmann::json;

SimReply error_reply(int status, const std::string& message) {
  Json j;
  j["error"] = message;
  return SimReply::json(status, j.dump());
}

// The match is case-sensitive and needs the single space: "Bearer abc" yields "abc" (7 characters
// cut off), while a missing header or another scheme yields nullopt. "Bearer " with nothing after
// it yields an empty token, not nullopt.
std::optional<std::string> bearer(const SimRequest& req) {
  auto auth = req.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
}

// A string member of a JSON request body, or empty.
std::string body_string(const std::string& body, const char* key) {
  // The false turns parse exceptions off, so malformed input comes back as a discarded value and
  // ends up as an empty string like a missing key or a non-string member.
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shared by the code answer and the approved status answer, so both ways of pairing hand the agent
// the same members.
Json device_json(const IssuedDevice& d) {
  Json j;
  j["device_id"] = d.device_id;
  j["kind"] = "print_agent";
  j["name"] = d.name;
  j["shop"] = d.shop;
  j["token"] = d.token;
  return j;
}

}  // namespace

// The handlers capture this, so the PairingStore must stay alive for as long as the simulator can
// still call them.
PairingStore::PairingStore(StoreSim& sim, WorkerTraffic worker) : m_sim(sim) {
  sim.route("POST", "/companion/pair.json", [this](SimExchange& ex) { return on_pair(ex); });
  sim.route("POST", "/companion/agent-pairing.json", [this](SimExchange& ex) { return on_start(ex); });
  sim.route("GET", "/companion/agent-pairing/*/status.json", [this](SimExchange& ex) { return on_status(ex); });
  sim.route("DELETE", "/companion/agent-pairing/*", [this](SimExchange& ex) { return on_cancel(ex); });
  sim.route("DELETE", "/companion/device.json", [this](SimExchange& ex) { return on_revoke(ex); });
  sim.route("GET", "/approve/*", [this](SimExchange& ex) { return on_approval_page(ex); });
  sim.route("POST", "/approve/*", [this](SimExchange& ex) { return on_approval_page(ex); });
  // With Leave the two worker paths stay unregistered, so another handler on the same simulator
  // can serve them; JobStore answers the same paths.
  if (worker == WorkerTraffic::Leave) return;
  sim.route("GET", "/companion/agent/jobs.json", [this](SimExchange& ex) { return on_worker(ex, false); });
  sim.route("POST", "/companion/agent/printers.json", [this](SimExchange& ex) { return on_worker(ex, true); });
}

// Replaces any earlier hook. It applies to devices issued from now on; those already issued are
// not replayed.
void PairingStore::on_issue(std::function<void(const IssuedDevice&)> hook) {
  std::lock_guard lk(m_mutex);
  m_on_issue = std::move(hook);
}

std::string PairingStore::fresh(const std::string& prefix, std::size_t hex_digits) {
  // One generator per thread, seeded from random_device, so no lock is needed here. Values differ
  // from run to run; tests have to read them back from the records.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string s = prefix;
  for (std::size_t i = 0; i < hex_digits; ++i) s += digits[rng() % 16];
  return s;
}

// The caller holds m_mutex. Both pairing ways come through here, so the device is recorded, and
// the hook called, before any answer carrying the token is sent.
IssuedDevice PairingStore::issue_locked(const std::string& shop, const std::string& name,
                                        std::optional<std::string> device_id) {
  IssuedDevice d;
  // The counter is shared with request ids: after a request "req-4" the next generated device is
  // "dev-5". A given device_id is used as it is and does not advance the counter.
  d.device_id = device_id ? *device_id : "dev-" + std::to_string(++m_counter);
  d.token = fresh("cbd_", 32);
  d.shop = shop;
  d.name = name;
  m_devices.push_back(d);
  m_changed.notify_all();
  // Runs with m_mutex still held, so the hook must not call back into methods of this class that
  // lock it. Threads woken by the notify above get to check their condition only after the lock is
  // released.
  if (m_on_issue) m_on_issue(d);
  return d;
}

// The caller holds m_mutex and must not keep the reference beyond it: a new request can grow the
// vector and move its elements.
PairingRequestInfo& PairingStore::find_locked(const std::string& request_id) {
  for (auto& r : m_requests) {
    if (r.request_id == request_id) return r;
  }
  throw std::invalid_argument("no pairing request " + request_id);
}

template <class Pred>
bool PairingStore::wait(Pred pred, SimClock::duration timeout) const {
  std::unique_lock lk(m_mutex);
  // The predicate runs with m_mutex held, so it reads members directly and must not lock. It is
  // checked before the first sleep, so a condition already met returns at once; on time-out the
  // result is its last value.
  return m_changed.wait_for(lk, timeout, pred);
}

void PairingStore::accept_code(std::string code, std::string shop, std::optional<std::string> device_id,
                               std::optional<std::string> name) {
  std::lock_guard lk(m_mutex);
  CodeRule rule;
  rule.shop = std::move(shop);
  rule.device_id = std::move(device_id);
  rule.name = std::move(name);
  // Replaces the whole rule, its used mark included, so accepting a code again lets it pair once
  // more.
  m_codes[std::move(code)] = std::move(rule);
}

// The status must not be 200, which on_pair reads as permission to pair. A refusal never marks the
// code used, so it repeats for each attempt.
void PairingStore::refuse_code(std::string code, int status, std::string message) {
  std::lock_guard lk(m_mutex);
  CodeRule rule;
  rule.status = status;
  rule.message = std::move(message);
  m_codes[std::move(code)] = std::move(rule);
}

// Read when a request starts and copied into it, so requests already open keep their values.
// set_retry_in changes the retry time of a single open request.
void PairingStore::set_request_timing(std::uint64_t expires_in, std::uint64_t interval,
                                      std::optional<std::uint64_t> retry_in) {
  std::lock_guard lk(m_mutex);
  m_expires_in = expires_in;
  m_interval = interval;
  m_retry_in = retry_in;
}

void PairingStore::refuse_shop(std::string shop, int status, std::string message) {
  std::lock_guard lk(m_mutex);
  m_refused_shops[std::move(shop)] = {status, std::move(message)};
}

std::vector<PairingRequestInfo> PairingStore::requests() const {
  std::lock_guard lk(m_mutex);
  return m_requests;
}

std::optional<PairingRequestInfo> PairingStore::request(const std::string& request_id) const {
  std::lock_guard lk(m_mutex);
  for (const auto& r : m_requests) {
    if (r.request_id == request_id) return r;
  }
  return std::nullopt;
}

// Counts from 1: n = 2 returns the second request started, at index 1, so n must be at least 1.
// The lock is released between the wait and the read, which is harmless because requests are only
// ever appended.
std::optional<PairingRequestInfo> PairingStore::wait_for_request(std::size_t n, SimClock::duration timeout) const {
  if (!wait([&] { return m_requests.size() >= n; }, timeout)) return std::nullopt;
  std::lock_guard lk(m_mutex);
  return m_requests.at(n - 1);
}

bool PairingStore::wait_for_polls(const std::string& request_id, std::size_t n, SimClock::duration timeout) const {
  return wait(
      [&] {
        for (const auto& r : m_requests) {
          if (r.request_id == request_id) return r.polls.size() >= n;
        }
        // An unknown id counts as not yet met instead of throwing, unlike in find_locked.
        return false;
      },
      timeout);
}

void PairingStore::mark_seen(const std::string& request_id) {
  std::lock_guard lk(m_mutex);
  find_locked(request_id).seen = true;
}

void PairingStore::set_retry_in(const std::string& request_id, std::optional<std::uint64_t> seconds) {
  std::lock_guard lk(m_mutex);
  find_locked(request_id).retry_in = seconds;
}

// Works from any stage; the agent learns of it at its next status poll. Without a name the one
// sent at the start of the request is kept.
IssuedDevice PairingStore::approve(const std::string& request_id, std::optional<std::string> device_id,
                                   std::optional<std::string> name) {
  std::lock_guard lk(m_mutex);
  auto& r = find_locked(request_id);
  r.stage = RequestStage::Approved;
  // The request keeps its own copy of the device, so a later revocation marks the entry in
  // m_devices but not this one.
  r.device = issue_locked(r.shop, name ? *name : r.name, std::move(device_id));
  return *r.device;
}

void PairingStore::refuse(const std::string& request_id, std::string code) {
  std::lock_guard lk(m_mutex);
  auto& r = find_locked(request_id);
  r.stage = RequestStage::Failed;
  r.failure_code = std::move(code);
}

// From now on status polls answer 404, as they do for a cancelled request.
void PairingStore::expire(const std::string& request_id) {
  std::lock_guard lk(m_mutex);
  find_locked(request_id).stage = RequestStage::Expired;
}

std::vector<std::string> PairingStore::cancelled() const {
  std::lock_guard lk(m_mutex);
  return m_cancelled;
}

bool PairingStore::wait_for_cancel(const std::string& request_id, SimClock::duration timeout) const {
  return wait([&] { return std::find(m_cancelled.begin(), m_cancelled.end(), request_id) != m_cancelled.end(); },
              timeout);
}

std::vector<IssuedDevice> PairingStore::devices() const {
  std::lock_guard lk(m_mutex);
  return m_devices;
}

std::vector<std::string> PairingStore::revoked_tokens() const {
  std::lock_guard lk(m_mutex);
  return m_revoked;
}

bool PairingStore::wait_for_revocations(std::size_t n, SimClock::duration timeout) const {
  return wait([&] { return m_revoked.size() >= n; }, timeout);
}

std::size_t PairingStore::worker_requests(const std::string& token) const {
  std::lock_guard lk(m_mutex);
  auto it = m_worker_requests.find(token);
  return it == m_worker_requests.end() ? 0 : it->second;
}

bool PairingStore::wait_for_worker_requests(const std::string& token, std::size_t n, SimClock::duration timeout) const {
  return wait(
      [&] {
        auto it = m_worker_requests.find(token);
        return it != m_worker_requests.end() && it->second >= n;
      },
      timeout);
}

// Revoked devices stay in m_devices, so their tokens are included too, as are the poll tokens of
// finished requests.
std::vector<std::string> PairingStore::secrets() const {
  std::lock_guard lk(m_mutex);
  std::vector<std::string> out;
  for (const auto& d : m_devices) out.push_back(d.token);
  for (const auto& r : m_requests) out.push_back(r.poll_token);
  return out;
}

SimReply PairingStore::on_pair(SimExchange& ex) {
  const std::string code = body_string(ex.request().body, "code");
  const std::string name = body_string(ex.request().body, "name");
  std::lock_guard lk(m_mutex);
  auto it = m_codes.find(code);
  // Looking up the code and marking it used happen under one lock, so of two simultaneous requests
  // with the same code only one pairs. The other gets the same 404 as an unknown code.
  if (it == m_codes.end() || it->second.used) return error_reply(404, "That pairing code is invalid or has expired.");
  CodeRule& rule = it->second;
  if (rule.status != 200) return error_reply(rule.status, rule.message);
  rule.used = true;  // a code pairs once
  IssuedDevice d = issue_locked(rule.shop, rule.name ? *rule.name : name, rule.device_id);
  return SimReply::json(200, device_json(d).dump());
}

SimReply PairingStore::on_start(SimExchange& ex) {
  const std::string shop = body_string(ex.request().body, "shop");
  const std::string name = body_string(ex.request().body, "name");
  std::lock_guard lk(m_mutex);
  if (auto it = m_refused_shops.find(shop); it != m_refused_shops.end()) {
    return error_reply(it->second.first, it->second.second);
  }
  PairingRequestInfo r;
  r.request_id = "req-" + std::to_string(++m_counter);
  r.poll_token = fresh("pt_", 32);
  r.user_code = fresh("", 4) + "-" + fresh("", 4);
  r.browser_url = m_sim.url("/approve/" + r.request_id);
  r.shop = shop;
  r.name = name;
  r.expires_in = m_expires_in;
  r.interval = m_interval;
  r.retry_in = m_retry_in;
  // Built before r is moved into m_requests, since its strings may be empty afterwards. retry_in
  // is left out here; the agent sees it only in pending status answers.
  Json j;
  j["request_id"] = r.request_id;
  j["poll_token"] = r.poll_token;
  j["user_code"] = r.user_code;
  j["browser_url"] = r.browser_url;
  j["expires_in"] = r.expires_in;
  j["interval"] = r.interval;
  m_requests.push_back(std::move(r));
  m_changed.notify_all();
  return SimReply::json(200, j.dump());
}

SimReply PairingStore::on_status(SimExchange& ex) {
  const auto& req = ex.request();
  // "/companion/agent-pairing/<id>/status.json"
  const std::string prefix = "/companion/agent-pairing/";
  // Cuts out what the route's wildcard matched: "/companion/agent-pairing/req-3/status.json" has
  // 42 characters, less 25 for the prefix and 12 for the suffix leaves the 5 of "req-3".
  const std::string id =
      req.path.substr(prefix.size(), req.path.size() - prefix.size() - std::string("/status.json").size());
  std::lock_guard lk(m_mutex);
  PairingRequestInfo* r = nullptr;
  for (auto& candidate : m_requests) {
    if (candidate.request_id == id) r = &candidate;
  }
  if (r == nullptr) return error_reply(404, "Pairing request not found");
  // A missing or malformed header gives nullopt, which never equals a string, so it is refused
  // like a wrong token.
  if (bearer(req) != r->poll_token) return error_reply(401, "Invalid poll token");
  // Recorded before the stage is looked at, so polls of a finished request count in wait_for_polls
  // too; those with a wrong token do not.
  r->polls.push_back(req.received);
  m_changed.notify_all();
  Json j;
  switch (r->stage) {
    case RequestStage::Pending:
      j["status"] = "pending";
      j["seen"] = r->seen;
      if (r->retry_in) j["retry_in"] = *r->retry_in;
      return SimReply::json(200, j.dump());
    case RequestStage::Approved:
      // This assignment replaces the whole object, so the status has to be added after it. The
      // stored device is answered again at each later poll, with the same token.
      j = device_json(*r->device);
      j["status"] = "approved";
      return SimReply::json(200, j.dump());
    case RequestStage::Failed:
      j["status"] = "failed";
      j["code"] = r->failure_code;
      return SimReply::json(200, j.dump());
    case RequestStage::Expired:
    case RequestStage::Cancelled:
      break;
  }
  return error_reply(404, "Pairing request expired");
}

SimReply PairingStore::on_cancel(SimExchange& ex) {
  const auto& req = ex.request();
  const std::string prefix = "/companion/agent-pairing/";
  std::string id = req.path.substr(prefix.size());
  // The route's wildcard takes any ending, so the suffix is checked here: "req-3.json" loses its
  // last 5 characters and becomes "req-3".
  if (!id.ends_with(".json")) return error_reply(404, "not found");
  id.resize(id.size() - 5);
  std::lock_guard lk(m_mutex);
  for (auto& r : m_requests) {
    if (r.request_id != id) continue;
    if (bearer(req) != r.poll_token) return error_reply(401, "Invalid poll token");
    // Cancelling a request that is already approved or failed leaves its stage and any issued
    // device alone, but the call is still recorded and answered with 204.
    if (r.stage == RequestStage::Pending) r.stage = RequestStage::Cancelled;
    m_cancelled.push_back(id);
    m_changed.notify_all();
    return SimReply::text(204, "");
  }
  return error_reply(404, "Pairing request not found");
}

SimReply PairingStore::on_revoke(SimExchange& ex) {
  const auto token = bearer(ex.request());
  std::lock_guard lk(m_mutex);
  for (auto& d : m_devices) {
    // A revoked device is skipped, so revoking the same token a second time falls through to the
    // 401.
    if (!token || d.token != *token || d.revoked) continue;
    d.revoked = true;
    m_revoked.push_back(*token);
    m_changed.notify_all();
    return SimReply::text(204, "");
  }
  return error_reply(401, "Unknown device token");
}

namespace {

// For text and quoted attribute values. One pass over the input, so the ampersands it writes are
// not escaped again: "a<b" becomes "a&lt;b".
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// The page the agent opens in the browser: marks the request seen, and has an
// "Approve" button (a POST to the same path) for a person trying it by hand.
SimReply PairingStore::on_approval_page(SimExchange& ex) {
  const std::string id = ex.request().path.substr(std::string("/approve/").size());
  const bool approving = ex.request().method == "POST";
  std::lock_guard lk(m_mutex);
  for (auto& r : m_requests) {
    if (r.request_id != id) continue;
    r.seen = true;
    // Only a pending request is approved, so submitting the form twice issues one device and the
    // second answer is just the connected page.
    if (approving && r.stage == RequestStage::Pending) {
      r.stage = RequestStage::Approved;
      r.device = issue_locked(r.shop, r.name, std::nullopt);
      m_changed.notify_all();
    }
    if (r.stage == RequestStage::Approved) {
      return SimReply::text(200,
                            "<html><body><p>" + html_escape(r.name) + " is connected to " + html_escape(r.shop) +
                                ". You can close this page.</p></body></html>",
                            "text/html");
    }
    return SimReply::text(
        200,
        "<html><body><p>Connect " + html_escape(r.name) + " to " + html_escape(r.shop) +
            "?</p><form method=\"post\"><button type=\"submit\">Approve</button></form></body></html>",
        "text/html");
  }
  return SimReply::text(404, "<html><body>This link has expired.</body></html>", "text/html");
}

SimReply PairingStore::on_worker(SimExchange& ex, bool report) {
  const auto token = bearer(ex.request());
  {
    // The lock covers only the check and the count. Holding it through the long poll below would
    // block the other handlers and the test's calls for that time.
    std::lock_guard lk(m_mutex);
    bool valid = false;
    for (const auto& d : m_devices) valid = valid || (token && d.token == *token && !d.revoked);
    if (!valid) return error_reply(401, "Unknown device token");
    // Safe to dereference: valid is true only when a token was sent. Refused requests are not
    // counted.
    ++m_worker_requests[*token];
    m_changed.notify_all();
  }
  if (report) return SimReply::json(200, R"({"default_printer":null})");
  // An idle long poll: held a little so a worker does not spin, then empty.
  ex.hold(std::chrono::milliseconds(200));
  return SimReply::json(200, R"({"jobs":[]})");
}

}  // namespace test_support
