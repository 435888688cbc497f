/*
 * Plays the store's side of the agent protocol in memory: it hands out queued jobs to polls,
 * serves their documents, takes acknowledgements and printer reports, and records each of these
 * for the tests. Handlers run on the simulator's threads while tests call the public methods, and
 * the simulator's lock guards the devices, queues, faults and records they share. A handler checks
 * the token where one is required, picks a fault and writes its record under that lock, then
 * releases it before holding or sending anything. A job stays queued until an acknowledgement is
 * applied, so later polls deliver it again.
 */
#include "tests/support/job_store.hpp"
#include "tests/support/descriptor_scan.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace test_support {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view poll_path = "/companion/agent/jobs.json";
constexpr std::string_view report_path = "/companion/agent/printers.json";

// An absent value is sent as an explicit null; the key itself is not left out.
OJson opt(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// The scheme is matched exactly, including case and the single space; anything else counts as no
// token.
std::optional<std::string> bearer_token(const SimRequest& request) {
  auto auth = request.header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (!auth || !auth->starts_with(prefix)) return std::nullopt;
  return auth->substr(prefix.size());
}

// The one path segment after `prefix` ("/docs/<id>" gives "<id>"), taken
// from the path as sent and then decoded, so an id holding a '/' stays whole.
std::string segment_after(std::string_view raw_path, std::string_view prefix) {
  // The length is clamped because removing more characters than the view holds is undefined
  // behaviour.
  raw_path.remove_prefix(std::min(prefix.size(), raw_path.size()));
  // Cutting comes before decoding: "/docs/a%2Fb" gives "a%2Fb" and then "a/b". Decoding first
  // would cut the id down to "a".
  return percent_decode(raw_path.substr(0, raw_path.find('/')));
}

// Gives the port in host byte order. Other address families, such as Unix domain sockets, give 0,
// which matches no TCP connection.
std::uint16_t port_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// The socket of this process that carries the request: a cut answer is
// written to it directly, because the HTTP server library always completes
// the answers it writes itself.
int connection_fd(int local_port, int remote_port) {
  // The connection is identified by its pair of ports. If the client lives in the same process,
  // its end has the two ports the other way round and is not mistaken for the server's end.
  const DescriptorScan scan;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this scan itself has open
    // on the directory.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // A listening socket has no peer and drops out here, although its local port matches.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

// send() may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// connection closed by the client into a false result; without it SIGPIPE could end the whole test
// process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

SimReply unauthorized() { return SimReply::json(401, R"({"error":"unauthorized"})"); }

}  // namespace

// A raw entry goes out exactly as given, which lets a test send entries that are not valid.
// Otherwise a job without a url gets one on this store: id "j1" becomes "/docs/j1".
std::string job_entry_json(const StoreJob& job) {
  if (job.raw_entry) return *job.raw_entry;
  OJson j = OJson::object();
  j["id"] = job.id;
  j["type"] = job.type;
  j["format"] = job.format;
  j["url"] = job.url.empty() ? "/docs/" + job.id : job.url;
  j["order_id"] = opt(job.order_id);
  j["order_name"] = opt(job.order_name);
  j["printer"] = opt(job.printer);
  j["copies"] = job.copies ? OJson(*job.copies) : OJson(nullptr);
  // Invalid UTF-8 in a field is replaced by U+FFFD; the library's default would throw inside the
  // request handler.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// m_sim refers to the object m_owned holds, so m_owned has to be initialised first. The routes
// capture `this`, so the store must stay at its address for as long as the server runs.
JobStore::JobStore(SimOptions options) : m_owned(std::make_unique<StoreSim>(options)), m_sim(*m_owned) {
  StoreSim& sim = m_sim;
  sim.route("GET", std::string(poll_path), [this](SimExchange& ex) { return poll(ex); });
  sim.route("POST", "/companion/agent/jobs/*/ack.json", [this](SimExchange& ex) { return ack(ex); });
  sim.route("POST", std::string(report_path), [this](SimExchange& ex) { return report(ex); });
  sim.route("GET", "/docs/*", [this](SimExchange& ex) { return download(ex); });
  sim.route("GET", "/moved/*", [this](SimExchange& ex) {
    return SimReply::redirect(302, m_sim.localhost_url() + "/docs/" + segment_after(ex.request().raw_path, "/moved/"));
  });
}

JobStore::~JobStore() {
  // Held polls and handlers refer to this store's state.
  m_owned.reset();
}

// Wakes the wait_for_* callers. It is called with the lock held, after the record has been
// changed.
void JobStore::changed() { m_recorded.notify_all(); }

void JobStore::add_device(std::string token, std::string device_id, std::optional<std::string> default_printer) {
  auto lk = m_sim.lock();
  // Adding a token that is already known updates its device id and printer but keeps the jobs
  // queued for it.
  auto& d = m_devices[std::move(token)];
  d.device_id = std::move(device_id);
  d.default_printer = std::move(default_printer);
}

void JobStore::set_default_printer(const std::string& token, std::optional<std::string> printer) {
  auto lk = m_sim.lock();
  if (auto it = m_devices.find(token); it != m_devices.end()) it->second.default_printer = std::move(printer);
}

std::optional<std::string> JobStore::device_of(const std::string& token) const {
  auto lk = m_sim.lock();
  auto it = m_devices.find(token);
  if (it == m_devices.end()) return std::nullopt;
  return it->second.device_id;
}

void JobStore::set_batch_size(std::size_t n) {
  auto lk = m_sim.lock();
  // At least one job per answer: with 0, a filled queue would end the hold and the answer would
  // still be empty.
  m_batch_size = std::max<std::size_t>(1, n);
}

// Returns false and stores nothing for an unknown token. The lock is released before the wake-up,
// so the polls it wakes can take it.
bool JobStore::enqueue(const std::string& token, StoreJob job) {
  {
    auto lk = m_sim.lock();
    auto it = m_devices.find(token);
    if (it == m_devices.end()) return false;
    // The document is stored only when the job uses its default url. For a job with its own url or
    // a raw entry, the test adds the document itself with add_document(). The copy must come
    // before the job is moved into the queue.
    if (job.url.empty() && !job.raw_entry) m_documents[job.id] = job.document;
    it->second.queue.push_back(std::move(job));
  }
  // Wakes held polls so they answer at once.
  m_sim.notify();
  return true;
}

void JobStore::add_document(std::string doc_id, std::string bytes) {
  auto lk = m_sim.lock();
  m_documents[std::move(doc_id)] = std::move(bytes);
}

std::size_t JobStore::queued(const std::string& token) const {
  auto lk = m_sim.lock();
  auto it = m_devices.find(token);
  return it == m_devices.end() ? 0 : it->second.queue.size();
}

std::string JobStore::doc_url(const std::string& doc_id) const { return m_sim.url("/docs/" + doc_id); }

std::string JobStore::moved_url(const std::string& doc_id) const { return m_sim.url("/moved/" + doc_id); }

void JobStore::inject(Endpoint endpoint, Fault fault, std::size_t count) {
  auto lk = m_sim.lock();
  // A zero count is ignored: take_fault_locked() decrements before it compares, so such an entry
  // would pass zero and stay at the front.
  if (count > 0) m_faults[endpoint].next.emplace_back(std::move(fault), count);
}

// Replaces all random faults of the endpoint and reseeds its generator, while faults queued by
// inject() stay. A fraction above 1 is capped, and 0 or less just clears.
void JobStore::inject_fraction(Endpoint endpoint, Fault fault, double fraction, std::uint32_t seed) {
  auto lk = m_sim.lock();
  auto& plan = m_faults[endpoint];
  plan.random.clear();
  if (fraction > 0) plan.random.emplace_back(std::move(fault), std::min(fraction, 1.0));
  m_random[endpoint].seed(seed);
}

bool JobStore::add_fraction(Endpoint endpoint, Fault fault, double fraction) {
  // Written as a negated range check so that NaN, for which every comparison is false, is refused
  // too.
  if (!(fraction >= 0 && fraction <= 1)) return false;
  auto lk = m_sim.lock();
  auto& plan = m_faults[endpoint];
  double total = fraction;
  for (const auto& r : plan.random) total += r.second;
  // A little slack so that fractions like 0.7 + 0.2 + 0.1 are accepted.
  if (total > 1.0 + 1e-9) return false;
  // A share of 0 is accepted but not stored, as it could not be drawn.
  if (fraction > 0) plan.random.emplace_back(std::move(fault), fraction);
  return true;
}

// Dropping the generators makes each endpoint start again from the new seed at its next draw. This
// also discards a seed given earlier to inject_fraction().
void JobStore::seed_faults(std::uint32_t seed) {
  auto lk = m_sim.lock();
  m_seed = seed;
  m_random.clear();
}

bool JobStore::replace_token(const std::string& old_token, std::string new_token) {
  {
    auto lk = m_sim.lock();
    auto it = m_devices.find(old_token);
    // All refusals are decided before anything is changed. Checking that the new token is free
    // matters because emplace would otherwise leave the existing device in place and the moved one
    // would be lost.
    if (it == m_devices.end() || new_token.empty() || m_devices.contains(new_token)) return false;
    Device device = std::move(it->second);
    m_devices.erase(it);
    m_devices.emplace(std::move(new_token), std::move(device));
  }
  // Held polls of the old token answer from a device that is gone; waking
  // them lets them see it at once (see poll()).
  m_sim.notify();
  return true;
}

void JobStore::clear_faults() {
  auto lk = m_sim.lock();
  // The generators are kept, so faults added later continue the random sequence where it stopped.
  m_faults.clear();
}

// The caller holds the lock. Counted faults come first, in the order they were injected, and use
// no random draw, so they do not shift the seeded sequence.
std::optional<Fault> JobStore::take_fault_locked(Endpoint endpoint) {
  auto it = m_faults.find(endpoint);
  if (it == m_faults.end()) return std::nullopt;
  auto& plan = it->second;
  if (!plan.next.empty()) {
    // Copied out before the entry may be popped.
    Fault f = plan.next.front().first;
    if (--plan.next.front().second == 0) plan.next.pop_front();
    return f;
  }
  if (plan.random.empty()) return std::nullopt;
  // One draw per request picks at most one of the faults: each owns a slice
  // of [0, 1) as wide as its fraction.
  auto generator = m_random.try_emplace(endpoint, m_seed).first;
  double u = std::uniform_real_distribution<double>(0, 1)(generator->second);
  // Walks the slices by subtracting each width. With shares 0.3 and 0.2, a draw of 0.45 misses the
  // first, becomes 0.15 and takes the second; 0.75 ends at 0.25 past both, so the request is
  // answered normally. The order in which faults were added therefore affects which one a draw
  // picks.
  for (const auto& [fault, fraction] : plan.random) {
    if (u < fraction) return fault;
    u -= fraction;
  }
  return std::nullopt;
}

// The pointer is good only while the caller keeps the lock, since replace_token() may remove the
// device as soon as it is released.
JobStore::Device* JobStore::device_locked(const SimRequest& request) {
  auto token = bearer_token(request);
  if (!token) return nullptr;
  auto it = m_devices.find(*token);
  return it == m_devices.end() ? nullptr : &it->second;
}

// Runs without the lock, because holding a request or writing to a socket would otherwise block
// every other handler and the tests.
SimReply JobStore::apply_fault(SimExchange& ex, const Fault& fault, const std::string& document) {
  switch (fault.kind) {
    case Fault::Kind::Status:
      return SimReply::json(fault.status, fault.body);
    case Fault::Kind::Drop:
    // Both look the same to the client; the difference is made in ack(), which has applied the
    // acknowledgement before this call.
    case Fault::Kind::DropAfterApply:
      return SimReply::dropped();
    case Fault::Kind::HoldForever:
      ex.hold_until(nullptr, std::chrono::hours(24 * 365));
      return SimReply::dropped();
    case Fault::Kind::CutBody: {
      // Plain bytes written to the socket would bypass the TLS layer, so the connection is dropped
      // without an answer instead.
      if (m_sim.tls()) return SimReply::dropped();
      const int fd = connection_fd(m_sim.port(), ex.request().remote_port);
      if (fd >= 0) {
        // The header promises the full length but only half the body follows: 512 bytes for a
        // document of 1024. The client can notice the cut only by comparing the two, and only if
        // the document is not empty.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(document.size()) + "\r\nConnection: close\r\n\r\n";
        if (write_all(fd, head)) write_all(fd, std::string_view(document).substr(0, document.size() / 2));
      }
      return SimReply::dropped();
    }
  }
  return SimReply::dropped();
}

// Goes through check, record, fault, hold and answer. Refused polls are counted in m_rejected but
// not recorded, so wait_for_polls() counts accepted ones only.
SimReply JobStore::poll(SimExchange& ex) {
  const SimRequest& req = ex.request();
  std::size_t index = 0;
  std::optional<Fault> fault;
  std::string token = bearer_token(req).value_or("");
  {
    auto lk = m_sim.lock();
    if (device_locked(req) == nullptr) {
      ++m_rejected;
      return unauthorized();
    }
    // The record is found again by index, not by reference, because other polls may grow the
    // vector and move it while this one is held.
    index = m_polls.size();
    m_polls.push_back(PollRecord{token, req.query_param("wait"), req.received, {}, {}, false});
    fault = take_fault_locked(Endpoint::Poll);
    changed();
  }
  // Completes the record when the answer is ready. It takes the lock itself, so it is called only
  // where the handler does not already hold it.
  auto finish = [&](std::vector<std::string> ids, bool faulted) {
    auto lk = m_sim.lock();
    auto& rec = m_polls[index];
    rec.answered = SimClock::now();
    rec.job_ids = std::move(ids);
    rec.faulted = faulted;
    changed();
  };

  if (fault) {
    SimReply reply = apply_fault(ex, *fault, {});
    finish({}, true);
    return reply;
  }

  const std::string wait_text = req.query_param("wait");
  std::uint64_t wait_secs = 0;
  if (!wait_text.empty()) {
    auto [end, ec] = std::from_chars(wait_text.data(), wait_text.data() + wait_text.size(), wait_secs);
    // The whole text has to be a number: "5s" parses as 5 but leaves the "s" over and gets 400. A
    // missing or empty wait means 0.
    if (ec != std::errc() || end != wait_text.data() + wait_text.size()) {
      finish({}, true);
      return SimReply::json(400, R"({"error":"wait must be a whole number of seconds"})");
    }
  }
  // The condition runs under the simulator's lock, which guards the queue.
  // The device is looked up by token each time: its token may be replaced
  // while the poll is held, and a replaced token must get no more jobs.
  ex.hold_until(
      [this, &token] {
        // A missing device ends the hold as well, so the poll is refused at once and does not sit
        // out its wait time.
        auto it = m_devices.find(token);
        return it == m_devices.end() || !it->second.queue.empty();
      },
      std::chrono::seconds(wait_secs));

  std::string body = R"({"jobs":[)";
  std::vector<std::string> ids;
  {
    // The lock was free between the end of the hold and this point, so the token is looked up once
    // more before any job is read.
    auto lk = m_sim.lock();
    auto it = m_devices.find(token);
    if (it == m_devices.end()) {
      ++m_rejected;
      // Filled in here and not through finish(), because the lock is already held.
      auto& rec = m_polls[index];
      rec.answered = SimClock::now();
      rec.faulted = true;
      changed();
      return unauthorized();
    }
    const Device* device = &it->second;
    // Jobs are copied from the front and left in the queue. If the wait ran out with nothing
    // queued, n is 0 and the body is {"jobs":[]}.
    const std::size_t n = std::min(m_batch_size, device->queue.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) body += ',';
      body += job_entry_json(device->queue[i]);
      ids.push_back(device->queue[i].id);
    }
  }
  body += "]}";
  finish(std::move(ids), false);
  return SimReply::json(200, std::move(body));
}

// The body is recorded but not interpreted, so an acknowledgement with any status takes the job
// off the queue.
SimReply JobStore::ack(SimExchange& ex) {
  const SimRequest& req = ex.request();
  const std::string job_id = segment_after(req.raw_path, "/companion/agent/jobs/");
  std::optional<Fault> fault;
  {
    auto lk = m_sim.lock();
    Device* device = device_locked(req);
    if (device == nullptr) {
      ++m_rejected;
      return unauthorized();
    }
    fault = take_fault_locked(Endpoint::Ack);
    // Applied without a fault, or with DropAfterApply, where the job is gone although the client
    // gets no answer. With any other fault the job stays queued and will be delivered again.
    const bool applied = !fault || fault->kind == Fault::Kind::DropAfterApply;
    if (applied) {
      // A repeated acknowledgement of a job already gone is accepted too: the
      // agent re-sends one whenever it sees a job again.
      std::erase_if(device->queue, [&](const StoreJob& j) { return j.id == job_id; });
    }
    m_acks.push_back(
        AckRecord{bearer_token(req).value_or(""), job_id, req.body, applied, req.received, fault.has_value()});
    changed();
  }
  if (fault) return apply_fault(ex, *fault, {});
  return SimReply::json(200, R"({"ok":true})");
}

SimReply JobStore::report(SimExchange& ex) {
  const SimRequest& req = ex.request();
  std::optional<Fault> fault;
  std::optional<std::string> printer;
  {
    auto lk = m_sim.lock();
    Device* device = device_locked(req);
    if (device == nullptr) {
      ++m_rejected;
      return unauthorized();
    }
    fault = take_fault_locked(Endpoint::Report);
    // Copied while the lock is held, because the device pointer must not be used after it is
    // released.
    printer = device->default_printer;
    m_reports.push_back(ReportRecord{bearer_token(req).value_or(""), req.body, req.received});
    changed();
  }
  if (fault) return apply_fault(ex, *fault, {});
  OJson answer = OJson::object();
  answer["default_printer"] = opt(printer);
  return SimReply::json(200, answer.dump());
}

// Picks the fault and copies the document under the lock, then builds the reply without it. The
// fault is drawn before the document is looked up, so unknown ids use up draws too.
SimReply JobStore::download(SimExchange& ex) {
  const SimRequest& req = ex.request();
  const std::string doc_id = segment_after(req.raw_path, "/docs/");
  std::optional<Fault> fault;
  std::optional<std::string> document;
  std::size_t index = 0;
  {
    auto lk = m_sim.lock();
    fault = take_fault_locked(Endpoint::Download);
    if (auto it = m_documents.find(doc_id); it != m_documents.end()) document = it->second;
    index = m_downloads.size();
    m_downloads.push_back(DownloadRecord{doc_id, req.received, {}, fault.has_value()});
    changed();
  }
  SimReply reply;
  if (fault) {
    // An unknown document is replaced by 1024 filler bytes, so that a cut answer still has a body
    // to cut.
    reply = apply_fault(ex, *fault, document.value_or(std::string(1024, 'x')));
  } else if (!document) {
    reply = SimReply::text(404, "Not Found");
  } else {
    reply = SimReply::text(200, std::move(*document), "application/octet-stream");
  }
  auto lk = m_sim.lock();
  // The index stays valid because records are only appended.
  m_downloads[index].answered = SimClock::now();
  changed();
  return reply;
}

// This and the getters below return copies, so a test can examine them while the handlers go on
// recording.
std::vector<PollRecord> JobStore::polls() const {
  auto lk = m_sim.lock();
  return m_polls;
}

std::vector<AckRecord> JobStore::acks() const {
  auto lk = m_sim.lock();
  return m_acks;
}

std::vector<ReportRecord> JobStore::reports() const {
  auto lk = m_sim.lock();
  return m_reports;
}

std::vector<DownloadRecord> JobStore::downloads() const {
  auto lk = m_sim.lock();
  return m_downloads;
}

std::size_t JobStore::rejected() const {
  auto lk = m_sim.lock();
  return m_rejected;
}

// The predicate runs under the lock, first before any waiting, so records that already exist are
// enough. The result is false if the time runs out first.
template <class Pred>
bool JobStore::wait_for(Pred pred, SimClock::duration timeout) const {
  auto lk = m_sim.lock();
  return m_recorded.wait_for(lk, timeout, pred);
}

// The count runs from the store's creation, not from this call: to wait for one more poll, pass
// the present number plus one.
bool JobStore::wait_for_polls(std::size_t n, SimClock::duration timeout) const {
  return wait_for([&] { return m_polls.size() >= n; }, timeout);
}

bool JobStore::wait_for_acks(std::size_t n, SimClock::duration timeout) const {
  return wait_for([&] { return m_acks.size() >= n; }, timeout);
}

bool JobStore::wait_for_reports(std::size_t n, SimClock::duration timeout) const {
  return wait_for([&] { return m_reports.size() >= n; }, timeout);
}

}  // namespace test_support
