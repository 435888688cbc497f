#include "tests/soak/soak_driver.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/pairing/flows.hpp"
#include "app/stores/supervisor.hpp"
#include "build_info.hpp"
#include "core/credentials.hpp"
#include "core/jobs/journal.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace soak {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string token_of(int store, char generation) { return "cbd_soak_" + std::to_string(store) + "_" + generation; }
std::string device_of(int store) { return "soak-dev-" + std::to_string(store); }
std::string shop_of(int store) { return "soak-" + std::to_string(store) + ".myshopify.com"; }
std::string queue_of(int store) { return "Soak" + std::to_string(store); }
std::string job_id(int store, int n) { return "s" + std::to_string(store) + "-" + std::to_string(n); }

// devstore in a child process, ended by its PID when this goes away.
class Devstore {
 public:
  Devstore(const std::string& program, const std::vector<std::pair<std::string, std::string>>& devices,
           const std::filesystem::path& dir) {
    const auto url_file = dir / "devstore.url";
    const auto log_file = dir / "devstore.log";
    m_log = log_file;
    std::vector<std::string> args{program,     "--port", "0",          "--quiet",
                                  "--threads", "64",     "--url-file", url_file.string()};
    for (const auto& [token, device] : devices) {
      args.insert(args.end(), {"--token", token, "--device-id", device});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start devstore at " + program + ": " + std::strerror(rc));
    const auto deadline = Clock::now() + 20s;
    while (m_base.empty() && Clock::now() < deadline) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        std::ifstream log(log_file);
        throw std::runtime_error("devstore exited at start: " + std::string(std::istreambuf_iterator<char>(log), {}));
      }
      std::this_thread::sleep_for(10ms);
      std::ifstream(url_file) >> m_base;
    }
    if (m_base.empty()) throw std::runtime_error("devstore did not start listening within 20 s");
  }
  ~Devstore() {
    std::lock_guard lk(m_mutex);
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  Devstore(const Devstore&) = delete;
  Devstore& operator=(const Devstore&) = delete;

  const std::string& base() const { return m_base; }

  // Why a request to the store may have failed: empty while devstore runs;
  // otherwise how it ended and the end of its log (a sanitizer report, say).
  std::string exit_report() {
    std::lock_guard lk(m_mutex);
    if (m_pid > 0) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) != m_pid) return {};
      m_pid = -1;
      m_exit = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                 : "was killed by signal " + std::to_string(WTERMSIG(status));
    }
    std::ifstream log(m_log);
    std::string text(std::istreambuf_iterator<char>(log), {});
    if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
    return "devstore " + m_exit + "; its log ends:\n" + text;
  }

 private:
  std::mutex m_mutex;  // guards m_pid and m_exit once the helper threads run
  pid_t m_pid = -1;
  std::string m_exit;
  std::filesystem::path m_log;
  std::string m_base;
};

// Control requests to devstore. One per thread: the client is not meant to
// be shared.
class Control {
 public:
  explicit Control(Devstore& store) : m_store(store), m_client(store.base()) {
    // A fresh connection per request: a kept one may be closed by the store
    // after its idle time-out just as the next request goes out.
    m_client.set_keep_alive(false);
    m_client.set_read_timeout(60, 0);
  }

  void post(const std::string& target, const std::string& body = {}) {
    auto res = m_client.Post(target, body, "application/octet-stream");
    if (!res) throw failed(target, httplib::to_string(res.error()));
    if (res->status != 200) {
      throw std::runtime_error("devstore control " + path_of(target) + " answered " + std::to_string(res->status) +
                               ": " + res->body);
    }
  }

  json get(const std::string& target) {
    auto res = m_client.Get(target);
    if (!res) throw failed(target, httplib::to_string(res.error()));
    if (res->status != 200) {
      throw std::runtime_error("devstore control " + path_of(target) + " answered " + std::to_string(res->status) +
                               ": " + res->body);
    }
    return json::parse(res->body);
  }

 private:
  // The path alone: query strings may carry a token.
  static std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

  std::runtime_error failed(const std::string& target, const std::string& error) {
    std::string text = "devstore control " + path_of(target) + ": " + error;
    if (auto why = m_store.exit_report(); !why.empty()) text += " (" + why + ")";
    return std::runtime_error(text);
  }

  Devstore& m_store;
  httplib::Client m_client;
};

std::size_t total_queued(const json& state) {
  std::size_t n = 0;
  for (const auto& d : state.at("devices")) n += d.at("queued").get<std::size_t>();
  return n;
}

struct AckView {
  std::string status;  // "printed", "error" or what the body said
  std::string error;
  std::string error_code;
  bool well_formed = false;
};

AckView read_ack(const std::string& body) {
  AckView v;
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return v;
  if (j.contains("status") && j["status"].is_string()) v.status = j["status"].get<std::string>();
  if (j.contains("error") && j["error"].is_string()) v.error = j["error"].get<std::string>();
  if (j.contains("error_code") && j["error_code"].is_string()) v.error_code = j["error_code"].get<std::string>();
  v.well_formed = j.size() == 3 && j.contains("error") && j.contains("error_code") &&
                  (v.status == "printed" ? j["error"].is_null() && j["error_code"].is_null() : v.status == "error");
  return v;
}

// What happened to one job, from the store's records and the spooler.
struct JobTrace {
  std::set<std::size_t> delivered_to;  // token numbers of poll answers that carried it
  std::optional<AckView> last_applied;
  std::size_t captures = 0;
  bool wrong_bytes = false;
};

bool conn_is(agent_app::App& app, const std::string& device_id, agent_core::ConnState::Kind kind) {
  const auto ui = agent_app::snapshot(app);
  for (const auto& s : ui.shops) {
    if (s.device_id == device_id) return s.conn && s.conn->kind == kind;
  }
  return false;
}

void add_failure(SoakReport& r, std::size_t count, const std::string& what, const std::vector<std::string>& examples) {
  if (count == 0) return;
  std::string text = std::to_string(count) + " " + what;
  if (!examples.empty()) {
    text += " (e.g.";
    for (const auto& e : examples) text += " " + e;
    text += ")";
  }
  r.failures.push_back(std::move(text));
}

}  // namespace

std::string soak_document(const std::string& id) {
  std::string d = "^XA^FO20,20^A0N,30,30^FD" + id + "^FS";
  for (int i = 0; d.size() < 1500; ++i) d += "^FO20," + std::to_string(60 + 4 * (i % 200)) + "^GB700,2,2^FS";
  return d + "^FD" + id + "^FS^XZ\n";
}

std::string job_of_document(const std::string& data) {
  const auto start = data.find("^FD");
  if (start == std::string::npos) return {};
  const auto end = data.find("^FS", start);
  if (end == std::string::npos) return {};
  return data.substr(start + 3, end - start - 3);
}

std::set<std::string> acknowledged_printed(const nlohmann::json& records) {
  std::map<std::string, std::string> last;  // job id -> status of its last applied acknowledgement
  for (const auto& a : records.at("acks")) {
    if (!a.at("applied").get<bool>()) continue;
    last[a.at("job_id").get<std::string>()] = read_ack(a.at("body").get<std::string>()).status;
  }
  std::set<std::string> out;
  for (const auto& [id, status] : last) {
    if (status == "printed") out.insert(id);
  }
  return out;
}

void tally(const std::vector<std::string>& job_ids, const nlohmann::json& records,
           const std::vector<CapturedDocument>& captured, std::size_t new_token_n, std::size_t spooler_lost,
           SoakReport& report) {
  report.spooler_lost_at_restart = spooler_lost;
  std::unordered_map<std::string, JobTrace> jobs;
  for (const auto& id : job_ids) jobs.try_emplace(id);
  report.queued = jobs.size();

  for (const auto& p : records.at("polls")) {
    ++report.polls;
    if (p.at("faulted").get<bool>()) ++report.polls_faulted;
    if (p.at("token_n").is_null()) continue;
    for (const auto& id : p.at("job_ids")) {
      if (auto it = jobs.find(id.get<std::string>()); it != jobs.end()) {
        it->second.delivered_to.insert(p.at("token_n").get<std::size_t>());
      }
    }
  }
  for (const auto& d : records.at("downloads")) {
    ++report.downloads;
    if (d.at("faulted").get<bool>()) ++report.downloads_cut;
  }
  std::vector<std::string> malformed_acks;
  for (const auto& a : records.at("acks")) {
    ++report.ack_requests;
    if (a.at("faulted").get<bool>() && a.at("applied").get<bool>()) ++report.acks_dropped_after_apply;
    if (!a.at("applied").get<bool>()) continue;
    auto it = jobs.find(a.at("job_id").get<std::string>());
    if (it == jobs.end()) continue;
    it->second.last_applied = read_ack(a.at("body").get<std::string>());
    if (!it->second.last_applied->well_formed && malformed_acks.size() < 3) {
      malformed_acks.push_back(a.at("body").get<std::string>());
    }
  }
  report.rejected_requests = records.at("rejected").get<std::size_t>();

  std::size_t stray = 0;
  for (const auto& c : captured) {
    auto it = jobs.find(c.job_id);
    if (it == jobs.end()) {
      ++stray;
      continue;
    }
    ++it->second.captures;
    if (c.data != soak_document(c.job_id)) it->second.wrong_bytes = true;
  }

  std::vector<std::string> ex_twice, ex_unacked, ex_not_captured, ex_not_acked, ex_bytes, ex_text, ex_down;
  const auto note = [](std::vector<std::string>& v, const std::string& id) {
    if (v.size() < 5) v.push_back(id);
  };
  for (const auto& id : job_ids) {
    const JobTrace& t = jobs.at(id);
    const bool both_tokens = t.delivered_to.contains(new_token_n) && t.delivered_to.size() > 1;
    if (!t.delivered_to.empty()) ++report.delivered;
    if (t.captures > 0) ++report.printed;
    if (t.wrong_bytes) {
      ++report.captured_wrong_bytes;
      note(ex_bytes, id);
    }
    if (!t.last_applied) {
      ++report.never_acknowledged;
      note(ex_unacked, id);
    } else {
      ++report.acknowledged;
      const AckView& a = *t.last_applied;
      if (a.status == "printed") {
        ++report.acked_printed;
        if (t.captures == 0) {
          ++report.printed_ack_not_captured;
          note(ex_not_captured, id);
        }
      } else {
        ++report.acked_failed;
        auto& kind = report.failure_kinds[a.error_code];
        if (kind.first++ == 0) kind.second = a.error;
        if (a.error_code == "download_failed") {
          ++report.failed_download;
        } else if (a.error_code == "printer_not_found") {
          // Every job names a queue that exists: only a stopped scheduler
          // makes lp say "The printer or class does not exist.", and such a
          // job should have waited for it.
          ++report.failed_spooler_down;
          note(ex_down, id);
        } else if (a.error_code == "print_failed") {
          // lp handed the document over and lost the answer of a scheduler
          // that stopped mid-request ("Unable to read response"); trying
          // again could print it twice, so the job is failed.
          ++report.failed_spooler_lost_answer;
        } else {
          ++report.failed_other;
        }
        if (a.error.empty() || a.error_code.empty()) {
          ++report.failed_without_text;
          note(ex_text, id);
        }
        if (t.captures > 0 && !both_tokens) {
          if (a.error_code == "print_failed") {
            // lp reached the scheduler but lost its answer as the scheduler
            // stopped ("Unable to read response"); cupsd had kept the job
            // and printed it when it started again. lp's word is all the
            // agent has, so this is counted apart, not held against it.
            ++report.spooled_though_lp_failed;
          } else {
            ++report.captured_not_acked_printed;
            note(ex_not_acked, id);
          }
        }
      }
    }
    if (t.captures > 1) {
      // One print per worker that was handed the job is the most the token
      // change can explain.
      if (both_tokens && t.captures == 2) {
        ++report.reprinted_after_token_change;
      } else {
        ++report.printed_twice;
        note(ex_twice, id);
      }
    }
  }

  add_failure(report, report.printed_twice, "jobs printed more than once by one worker", ex_twice);
  add_failure(report, report.never_acknowledged, "jobs never acknowledged", ex_unacked);
  // cupsd itself can lose the document of a job lp was told it accepted just
  // before the spooler stopped. The agent was told the job was accepted, so
  // those are counted apart; any missing job beyond them is the agent's.
  if (report.printed_ack_not_captured > spooler_lost) {
    add_failure(report, report.printed_ack_not_captured - spooler_lost,
                "jobs acknowledged as printed but never captured by the spooler (beyond those cupsd lost)",
                ex_not_captured);
  }
  add_failure(report, report.failed_spooler_down,
              "jobs failed as printer_not_found although their queue exists (the scheduler was down; they should have "
              "waited for it)",
              ex_down);
  add_failure(report, report.captured_not_acked_printed, "jobs captured by the spooler but acknowledged as failed",
              ex_not_acked);
  add_failure(report, report.captured_wrong_bytes, "jobs whose captured document differs from the one served",
              ex_bytes);
  add_failure(report, report.failed_without_text, "failed jobs acknowledged without an error text or code", ex_text);
  add_failure(report, malformed_acks.size(), "acknowledgement bodies of the wrong shape", malformed_acks);
  add_failure(report, stray, "captured documents that belong to no queued job", {});
}

SoakReport run_soak(const SoakOptions& o) {
  SoakReport report;
  const int stores = std::max(1, o.stores);
  const int per_store = std::max(1, o.jobs_per_store);
  const int total = stores * per_store;
  // The store whose token is replaced mid-run: the second one when there is one.
  const int changed_store = stores > 1 ? 1 : 0;
  const std::string new_token = token_of(changed_store, 'b');
  // Token numbers as devstore learned them: the first tokens in order, then the new one.
  const std::size_t new_token_n = static_cast<std::size_t>(stores);

  test_support::TempDir dir;
  test_support::CupsSpooler spooler;
  for (int s = 0; s < stores; ++s) spooler.add_raw_queue(queue_of(s));

  std::vector<std::pair<std::string, std::string>> devices;
  for (int s = 0; s < stores; ++s) devices.emplace_back(token_of(s, 'a'), device_of(s));
  Devstore devstore(o.devstore, devices, dir.path());
  const std::string base = devstore.base();
  Control control(devstore);

  // The agent: the real App with the CUPS backend, one pairing per store.
  agent_core::Runtime runtime;
  test_support::QuietShell shell;
  agent_core::MemoryCredentialStore credentials;
  agent_core::Config config;
  config.poll_wait = o.poll_wait;
  for (int s = 0; s < stores; ++s) {
    config.pairings.push_back(agent_core::Pairing{base, device_of(s), shop_of(s), "Soak desk", std::nullopt});
    (void)credentials.set(agent_core::build::app_id, device_of(s), token_of(s, 'a'));
  }
  agent_app::App app{
      agent_app::AppState(dir / "config" / "config.json", std::string(agent_core::build::app_id), std::move(config)),
      runtime, shell, credentials, [] { return std::make_shared<const agent_core::CupsBackend>(); }, o.timings,
      // The stores' journals: a worker started anew for the same store
      // waits for the old one and shares its memory of finished jobs.
      dir / "state" / "journal"};
  // Whatever way this function ends (an early throw included), the runtime's
  // threads stop before the App they work on goes away.
  struct StopRuntimeFirst {
    agent_core::Runtime& runtime;
    ~StopRuntimeFirst() { runtime.stop(); }
  } stop_runtime_first{runtime};
  // The pairing replaced later is saved through the file like any other.
  if (auto saved = app.state.with_config([&](agent_core::Config& c) { return c.save(app.state.config_path); });
      !saved) {
    throw std::runtime_error("cannot write the soak configuration: " + saved.error());
  }

  agent_app::start_all_workers(app);
  {
    const auto deadline = Clock::now() + 30s;
    while (control.get("/_dev/state").at("polls").get<std::size_t>() < static_cast<std::size_t>(stores)) {
      if (Clock::now() > deadline) throw std::runtime_error("the agent's workers did not poll within 30 s");
      std::this_thread::sleep_for(20ms);
    }
    // Let the polls settle into their long wait.
    std::this_thread::sleep_for(200ms);
  }
  report.rss_idle_kb = test_support::proc_status("VmRSS");

  // The faults, from the first job on.
  const auto fault = [&](const char* endpoint, const std::string& kind, double fraction) {
    if (fraction <= 0) return;
    control.post(std::string("/_dev/fault?endpoint=") + endpoint + "&kind=" + kind +
                 "&fraction=" + std::to_string(fraction) + "&add=1");
  };
  control.post("/_dev/seed?seed=" + std::to_string(o.seed));
  fault("poll", "status&status=503", o.poll_server_error);
  fault("poll", "malformed", o.poll_malformed);
  fault("download", "cut_body", o.download_cut);
  fault("ack", "drop_after_apply", o.ack_drop_after_apply);

  // Current tokens by store, read by the feed and changed once.
  std::vector<std::string> tokens;
  for (int s = 0; s < stores; ++s) tokens.push_back(token_of(s, 'a'));

  // Set once the queues drained (or the wait for it ended); ends the monitor.
  std::atomic<bool> done{false};
  std::mutex failures_mutex;  // guards report.failures while the helper threads run
  auto fail_async = [&](std::string text) {
    std::lock_guard lk(failures_mutex);
    report.failures.push_back(std::move(text));
  };

  // Watches progress: RSS once a tenth of the jobs is acknowledged, and a
  // progress line now and then.
  std::thread monitor([&, total] {
    Control own(devstore);
    bool warm_taken = false;
    auto last_line = Clock::now();
    while (!done.load()) {
      std::this_thread::sleep_for(250ms);
      json state;
      try {
        state = own.get("/_dev/state");
      } catch (const std::exception&) {
        return;
      }
      const auto acks = state.at("acks").get<std::size_t>();
      if (!warm_taken && acks * 10 >= static_cast<std::size_t>(total)) {
        report.rss_warm_kb = test_support::proc_status("VmRSS");
        warm_taken = true;
      }
      if (o.progress && Clock::now() - last_line >= 5s) {
        last_line = Clock::now();
        std::fprintf(stderr, "soak: %zu acks, %zu queued, RSS %ld KiB\n", acks, total_queued(state),
                     test_support::proc_status("VmRSS"));
      }
    }
  });

  std::thread spooler_thread;
  std::thread repair_thread;
  // Should a control request throw, the helper threads are still joined
  // (a joinable thread going out of scope would end the process).
  struct JoinAll {
    std::atomic<bool>& done;
    std::vector<std::thread*> threads;
    ~JoinAll() {
      done = true;
      for (auto* t : threads) {
        if (t->joinable()) t->join();
      }
    }
  } join_all{done, {&monitor, &spooler_thread, &repair_thread}};
  bool spooler_stopped = false;
  bool token_replaced = false;
  const auto t0 = Clock::now();
  const auto stop_at = t0 + std::chrono::duration_cast<Clock::duration>(o.feed_time * o.spooler_stop_at);
  const auto change_at = t0 + std::chrono::duration_cast<Clock::duration>(o.feed_time * o.token_change_at);
  const auto due_of = [&](int i) {
    return t0 + std::chrono::duration_cast<Clock::duration>(o.feed_time * (static_cast<double>(i) / total));
  };

  std::vector<int> next_of_store(static_cast<std::size_t>(stores), 0);
  for (int i = 0; i <= total; ++i) {
    const auto due = i < total ? due_of(i) : t0 + o.feed_time;
    if (!spooler_stopped && due >= stop_at) {
      spooler_stopped = true;
      spooler_thread = std::thread([&] {
        try {
          spooler.stop();
          std::this_thread::sleep_for(o.spooler_stop);
          spooler.start();
        } catch (const std::exception& e) {
          fail_async(std::string("the spooler did not come back: ") + e.what());
        }
      });
    }
    if (!token_replaced && due >= change_at) {
      token_replaced = true;
      // The store issues a new token for the device; from now on the old one
      // is answered 401.
      std::this_thread::sleep_until(change_at);
      control.post("/_dev/replace_token?token=" + tokens[static_cast<std::size_t>(changed_store)], new_token);
      tokens[static_cast<std::size_t>(changed_store)] = new_token;
      repair_thread = std::thread([&] {
        // The merchant sees the store disconnected and pairs it again; the
        // completed pairing is saved and started the way every pairing is.
        const auto deadline = Clock::now() + 60s;
        while (!conn_is(app, device_of(changed_store), agent_core::ConnState::Kind::Unauthorized)) {
          if (Clock::now() > deadline) {
            fail_async("the agent never showed the store with the replaced token as unauthorized");
            return;
          }
          std::this_thread::sleep_for(20ms);
        }
        report.token_change_seen = true;
        agent_core::PairResponse response{new_token, device_of(changed_store), shop_of(changed_store),
                                          std::string("Soak desk"), std::nullopt};
        auto task = app.runtime.spawn(agent_app::add_connection(app, base, "Soak desk", std::move(response)));
        if (!task.wait_blocking(30s)) {
          fail_async("saving the new pairing did not finish within 30 s");
          return;
        }
        auto value = task.value();
        if (!value || !*value) {
          fail_async("saving the new pairing failed: " + (value ? value->error() : task.error()));
          return;
        }
        report.repaired = true;
      });
    }
    if (i == total) break;
    std::this_thread::sleep_until(due);
    const int s = i % stores;
    const std::string id = job_id(s, next_of_store[static_cast<std::size_t>(s)]++);
    control.post("/_dev/enqueue?format=zpl&id=" + id + "&printer=" + queue_of(s) + "&order_name=" + id +
                     "&token=" + tokens[static_cast<std::size_t>(s)],
                 soak_document(id));
  }
  std::this_thread::sleep_until(t0 + o.feed_time);
  if (spooler_thread.joinable()) spooler_thread.join();
  if (repair_thread.joinable()) repair_thread.join();

  // The faults stop; everything still queued must now be printed or failed
  // and acknowledged.
  control.post("/_dev/clear_faults");
  const auto drain_deadline = Clock::now() + o.drain_timeout;
  for (;;) {
    if (total_queued(control.get("/_dev/state")) == 0) {
      report.drained = true;
      break;
    }
    if (Clock::now() > drain_deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  monitor.join();
  report.rss_end_kb = test_support::proc_status("VmRSS");
  report.rss_peak_kb = test_support::proc_status("VmHWM");

  // End the workers the ordinary way before the runtime goes.
  for (int s = 0; s < stores; ++s) agent_app::stop_worker(app, device_of(s));
  for (const auto& t : app.state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; })) {
    t.wait_blocking(15s);
  }
  if (auto loop = agent_app::stop_follow_loop(app); loop.valid()) loop.wait_blocking(10s);
  std::this_thread::sleep_for(50ms);
  runtime.stop();

  // What the store recorded, and what the spooler captured once every job
  // acknowledged as printed is in.
  const json records = control.get("/_dev/records");
  std::vector<std::string> ids;
  for (int s = 0; s < stores; ++s) {
    for (int n = 0; n < next_of_store[static_cast<std::size_t>(s)]; ++n) ids.push_back(job_id(s, n));
  }
  const std::set<std::string> expected = acknowledged_printed(records);
  // Jobs whose document cupsd lost around its restart: those it aborted
  // when it started again, and those it keeps pending for good with a
  // control file ("c00042") and no document ("d00042-001") in its spool. No
  // lp is running any more, so no document is still on its way.
  const auto lost_by_cupsd = [&] {
    std::size_t n = 0;
    std::ifstream log(spooler.root() / "log/error_log");
    std::string line;
    while (std::getline(log, line)) {
      if (line.find("Aborting job because it has no files") != std::string::npos) ++n;
    }
    std::set<std::string> control, with_document;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(spooler.root() / "spool", ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() < 2) continue;
      if (name[0] == 'c') control.insert(name.substr(1));
      if (name[0] == 'd') with_document.insert(name.substr(1, name.find('-') - 1));
    }
    for (const auto& job : control) {
      if (!with_document.contains(job)) ++n;
    }
    return n;
  };
  std::vector<CapturedDocument> captured;
  const auto capture_deadline = Clock::now() + o.capture_timeout;
  for (;;) {
    captured.clear();
    std::set<std::string> seen;
    for (int s = 0; s < stores; ++s) {
      for (auto& c : spooler.captured(queue_of(s))) {
        std::string id = job_of_document(c.data);
        if (expected.contains(id)) seen.insert(id);
        captured.push_back(CapturedDocument{std::move(id), std::move(c.data)});
      }
    }
    if (seen.size() + lost_by_cupsd() >= expected.size() || Clock::now() > capture_deadline) break;
    std::this_thread::sleep_for(250ms);
  }

  const std::size_t lost = lost_by_cupsd();
  tally(ids, records, captured, new_token_n, lost, report);
  if (report.printed_ack_not_captured > lost) {
    // The spooler's own view of the missing jobs helps tell a lost job from
    // a slow one.
    std::string jobs_left;
    if (FILE* p = ::popen("LC_ALL=C lpstat -W not-completed -o 2>&1", "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) jobs_left += buf;
      ::pclose(p);
    }
    std::string spool_files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(spooler.root() / "spool", ec)) {
      if (!e.is_regular_file()) continue;
      spool_files += e.path().filename().string() + " " + std::to_string(e.file_size()) + "\n";
    }
    report.failures.push_back("spooler jobs not completed:\n" + jobs_left + "spool directory:\n" + spool_files +
                              "spooler log:\n" + spooler.error_log_tail());
  }
  if (!report.drained) {
    report.failures.push_back(
        "the queues did not drain within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.drain_timeout).count()) +
        " s after the faults stopped");
  }
  if (!report.token_change_seen || !report.repaired) {
    report.failures.push_back("the store with the replaced token was not paired again");
  }
  return report;
}

std::string format_report(const SoakOptions& o, const SoakReport& r) {
  std::ostringstream out;
  const auto mb = [](long kb) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(kb) / 1024.0);
    return std::string(buf);
  };
  out << "\n### Fault soak: " << o.stores << " stores x " << o.jobs_per_store << " jobs, fed over "
      << std::chrono::duration_cast<std::chrono::seconds>(o.feed_time).count() << " s, spooler stopped "
      << std::chrono::duration_cast<std::chrono::seconds>(o.spooler_stop).count() << " s, seed " << o.seed << "\n\n";
  out << "| jobs | count |\n|---|---|\n";
  out << "| queued | " << r.queued << " |\n";
  out << "| delivered | " << r.delivered << " |\n";
  out << "| printed (captured by the spooler) | " << r.printed << " |\n";
  out << "| acknowledged | " << r.acknowledged << " |\n";
  out << "| - as printed | " << r.acked_printed << " |\n";
  out << "| - as failed: download cut | " << r.failed_download << " |\n";
  out << "| - as failed: printer_not_found while the scheduler was down (a fault) | " << r.failed_spooler_down
      << " |\n";
  out << "| - as failed: lp lost the answer of the stopping scheduler | " << r.failed_spooler_lost_answer << " |\n";
  out << "| - as failed: other | " << r.failed_other << " |\n";
  out << "| printed twice by one worker | " << r.printed_twice << " |\n";
  out << "| printed again after the token change (new worker, empty memory) | " << r.reprinted_after_token_change
      << " |\n";
  out << "| never acknowledged | " << r.never_acknowledged << " |\n";
  out << "| acknowledged printed, not captured | " << r.printed_ack_not_captured << " |\n";
  out << "| - jobs whose document cupsd itself lost at its restart | " << r.spooler_lost_at_restart << " |\n";
  out << "| captured, acknowledged failed | " << r.captured_not_acked_printed << " |\n";
  out << "| captured, though lp failed as the spooler stopped (cupsd kept the job) | " << r.spooled_though_lp_failed
      << " |\n";
  out << "| captured with other bytes | " << r.captured_wrong_bytes << " |\n";
  if (!r.failure_kinds.empty()) {
    out << "\n| failed by error_code | jobs | first error text |\n|---|---|---|\n";
    for (const auto& [code, kind] : r.failure_kinds) {
      out << "| " << code << " | " << kind.first << " | " << kind.second << " |\n";
    }
  }
  out << "\n| requests | count |\n|---|---|\n";
  out << "| polls (faulted) | " << r.polls << " (" << r.polls_faulted << ") |\n";
  out << "| downloads (cut) | " << r.downloads << " (" << r.downloads_cut << ") |\n";
  out << "| acknowledgements (applied, then connection dropped) | " << r.ack_requests << " ("
      << r.acks_dropped_after_apply << ") |\n";
  out << "| refused with 401 | " << r.rejected_requests << " |\n";
  out << "\n| agent RSS | MB |\n|---|---|\n";
  out << "| start (idle, polls held) | " << mb(r.rss_idle_kb) << " |\n";
  out << "| after a tenth of the jobs | " << mb(r.rss_warm_kb) << " |\n";
  out << "| end (drained) | " << mb(r.rss_end_kb) << " |\n";
  out << "| peak | " << mb(r.rss_peak_kb) << " |\n";
  out << "\nrun time " << r.seconds << " s; token change seen: " << (r.token_change_seen ? "yes" : "no")
      << ", paired again: " << (r.repaired ? "yes" : "no") << "\n";
  if (r.failures.empty()) {
    out << "\nall rules held\n";
  } else {
    out << "\nRULES BROKEN:\n";
    for (const auto& f : r.failures) out << "- " << f << "\n";
  }
  return out.str();
}

}  // namespace soak

// ---------------------------------------------------------------------------
// The kill soak

namespace soak {

namespace {

// The product binary in a child process with a home of its own; its
// standard error goes to a log file the soak keeps.
class AgentChild {
 public:
  // The session's runtime directory (a private one under the home), or none
  // as for cron, su or ssh without a login session.
  enum class RuntimeDir { Set, Unset };

  // The agent leads a process group of its own, as a service manager or a
  // terminal starts it, so a signal can go to the whole group.
  AgentChild(const std::string& program, const std::filesystem::path& home, const std::filesystem::path& log,
             RuntimeDir runtime_dir = RuntimeDir::Set, std::vector<std::string> args = {"--headless"}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      if (kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("XDG_STATE_HOME=") || kv.starts_with("HOME=") ||
          kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("XDG_RUNTIME_DIR=")) {
        continue;
      }
      env.emplace_back(kv);
    }
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_STATE_HOME=" + (home / "state").string());
    env.push_back("HOME=" + home.string());
    if (runtime_dir == RuntimeDir::Set) {
      std::filesystem::create_directories(home / "run");
      std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
      env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    }
    // No keyring: the tokens are in the configuration file.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the agent at " + program + ": " + std::strerror(rc));
  }
  ~AgentChild() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  void signal(int sig) const { ::kill(m_pid, sig); }
  // To every process of the agent's group, as a service stop or Ctrl-C does.
  void signal_group(int sig) const { ::kill(-m_pid, sig); }
  bool running() { return wait(0ms) == -1; }
  // The exit status (128 + signal for a signal), or -1 when it did not end in time.
  int wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (m_pid <= 0) return m_status;
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
      }
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
};

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// A broken rule must be traceable after the run: the agent's log, cupsd's
// log and the store's records go to a folder that outlives the run's temp
// directory ($CB_SOAK_KEEP_DIR, or a new one under $TMPDIR), named in the
// failures.
void keep_evidence(std::vector<std::string>& failures, const std::filesystem::path& agent_log,
                   const std::filesystem::path& cupsd_log, const json& records) {
  std::filesystem::path keep;
  if (const char* dir = std::getenv("CB_SOAK_KEEP_DIR"); dir != nullptr && *dir != 0) {
    keep = dir;
    std::filesystem::create_directories(keep);
  } else {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/cb-kill-soak-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    keep = tmpl;
  }
  std::error_code ec;
  std::filesystem::copy_file(agent_log, keep / "agent.log", std::filesystem::copy_options::overwrite_existing, ec);
  std::filesystem::copy_file(cupsd_log, keep / "cupsd_error_log", std::filesystem::copy_options::overwrite_existing,
                             ec);
  std::ofstream(keep / "store_records.json") << records.dump(1);
  failures.push_back("the agent's log, cupsd's log and the store's records are kept in " + keep.string());
}

// Acknowledgements the store took in but holds without answering.
std::size_t held_acks(Control& control) { return control.get("/_dev/state").at("acks_held").get<std::size_t>(); }

}  // namespace

// Hand-over records without their outcome in the store journals under `dir`.
std::size_t hand_overs_in_flight(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".journal") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    n += agent_core::parse_journal(bytes).in_flight.size();
  }
  return n;
}

// Waits (up to `timeout`) for a hand-over record to appear in a journal
// under `dir`, woken by every change to the directory's files; true when one
// is there.
bool wait_for_hand_over(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) return false;
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    if (hand_overs_in_flight(dir) > 0) return true;
  }
  return false;
}

KillSoakReport run_kill_soak(const KillSoakOptions& o) {
  KillSoakReport report;
  const int stores = std::max(1, o.stores);
  const int per_store = std::max(1, o.jobs_per_store);
  const int total = stores * per_store;

  test_support::TempDir dir;
  // The job history kept, as Debian's cupsd.conf has it: a restarted agent
  // can ask about every job it handed over.
  test_support::CupsSpooler spooler(test_support::CupsSpoolerOptions{true, std::nullopt});
  for (int s = 0; s < stores; ++s) spooler.add_raw_queue(queue_of(s));
  std::vector<std::pair<std::string, std::string>> devices;
  for (int s = 0; s < stores; ++s) devices.emplace_back(token_of(s, 'a'), device_of(s));
  Devstore devstore(o.devstore, devices, dir.path());
  const std::string base = devstore.base();
  Control control(devstore);

  agent_core::Config config;
  config.poll_wait = o.poll_wait;
  for (int s = 0; s < stores; ++s) {
    config.pairings.push_back(agent_core::Pairing{base, device_of(s), shop_of(s), "Soak desk", token_of(s, 'a')});
  }
  const auto home = dir / "home";
  if (auto saved = config.save(home / "config" / std::string(agent_core::build::app_id) / "config.json"); !saved) {
    throw std::runtime_error("cannot write the soak configuration: " + saved.error());
  }
  test_support::SmallDisk disk(home / "state", "16m");
  const auto journal_dir = home / "state" / std::string(agent_core::build::app_id) / "journal";
  const auto agent_log = dir / "agent.log";

  const auto fault = [&](const char* endpoint, const std::string& kind, double fraction) {
    if (fraction <= 0) return;
    control.post(std::string("/_dev/fault?endpoint=") + endpoint + "&kind=" + kind +
                 "&fraction=" + std::to_string(fraction) + "&add=1");
  };
  control.post("/_dev/seed?seed=" + std::to_string(o.seed));
  fault("poll", "status&status=503", o.poll_server_error);
  fault("download", "cut_body", o.download_cut);
  fault("ack", "drop_after_apply", o.ack_drop_after_apply);
  fault("ack", "hold_forever", o.ack_hold);

  std::vector<long long> start_times;
  auto agent = std::make_unique<AgentChild>(o.agent, home, agent_log);
  start_times.push_back(now_us());

  // Jobs are fed from a thread of their own while the main thread kills.
  std::atomic<bool> feeding{true};
  std::mutex failures_mutex;
  auto fail_async = [&](std::string text) {
    std::lock_guard lk(failures_mutex);
    report.failures.push_back(std::move(text));
  };
  std::vector<std::string> ids;
  for (int i = 0; i < total; ++i) ids.push_back(job_id(i % stores, i / stores));
  const auto t0 = Clock::now();
  std::thread feeder([&] {
    try {
      Control own(devstore);
      for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(
            t0 + std::chrono::duration_cast<Clock::duration>(o.feed_time * (static_cast<double>(i) / total)));
        const int s = i % stores;
        const std::string& id = ids[static_cast<std::size_t>(i)];
        own.post("/_dev/enqueue?format=zpl&id=" + id + "&printer=" + queue_of(s) + "&order_name=" + id +
                     "&device=" + device_of(s),
                 soak_document(id));
      }
    } catch (const std::exception& e) {
      fail_async(std::string("feeding jobs failed: ") + e.what());
    }
    feeding = false;
  });
  struct JoinFeeder {
    std::thread& t;
    ~JoinFeeder() {
      if (t.joinable()) t.join();
    }
  } join_feeder{feeder};

  // A SIGTERM in the first instants of a start, before the agent took over
  // the signal, would end it the default way: wait until it polls.
  std::size_t polls_at_start = 0;
  const auto wait_until_serving = [&] {
    const auto until = Clock::now() + 60s;
    while (control.get("/_dev/state").at("polls").get<std::size_t>() <= polls_at_start && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto restart = [&] {
    polls_at_start = control.get("/_dev/state").at("polls").get<std::size_t>();
    agent = std::make_unique<AgentChild>(o.agent, home, agent_log);
    start_times.push_back(now_us());
  };
  const auto kill_agent = [&] {
    agent->signal(SIGKILL);
    agent->wait(15s);
    ++report.kills;
  };

  std::mt19937 random(o.seed);
  const int stops = o.kills + o.terms;
  const auto stop_gap = o.feed_time / std::max(1, stops + 1);
  bool spooler_stopped = false;
  bool disk_done = false;
  bool second_done = false;
  int repairs_done = 0;
  for (int k = 0; k < stops; ++k) {
    // Spread the stops over the feed; terms fall among the kills.
    const bool term =
        o.terms > 0 && (k + 1) % std::max(1, stops / o.terms) == 0 && report.terms < static_cast<std::size_t>(o.terms);
    const auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(
        static_cast<int>(stop_gap.count() / 2), static_cast<int>(stop_gap.count() * 3 / 2))(random));
    if (!spooler_stopped && k == stops / 2) {
      spooler_stopped = true;
      spooler.stop();
      std::this_thread::sleep_for(o.spooler_stop);
      spooler.start();
    }
    if (!disk_done && k == stops / 3 && o.disk_full.count() > 0 && disk.mounted()) {
      // The state directory's disk fills up for a while: hand-overs wait
      // until their records can be made durable again.
      disk_done = true;
      disk.fill();
      std::this_thread::sleep_for(o.disk_full);
      disk.free_space();
      report.disk_filled = true;
    }
    if (!second_done && k == stops * 2 / 3 && o.second_agent_without_runtime_dir) {
      // Started from cron, su or ssh without a login session: it must find
      // the running agent and refuse, never serve the stores beside it.
      second_done = true;
      // The first agent has the lock by now: a second one started in the
      // same instant as a restart could take it first, which is one agent
      // all the same.
      wait_until_serving();
      const auto second_log = dir / "second-agent.log";
      AgentChild second(o.agent, home, second_log, AgentChild::RuntimeDir::Unset);
      const int status = second.wait(15s);
      std::ifstream in(second_log);
      const std::string said{std::istreambuf_iterator<char>(in), {}};
      if (status == 1 && said.find("already running for this user") != std::string::npos) {
        ++report.second_agent_refused;
      } else if (status >= 0) {
        report.failures.push_back("the second agent without XDG_RUNTIME_DIR ended with status " +
                                  std::to_string(status) + " without saying the first runs: " + said);
      } else {
        report.failures.push_back("a second agent started without XDG_RUNTIME_DIR ran beside the first");
        second.signal(SIGKILL);
        second.wait(15s);
      }
    }
    if (repairs_done < o.repairs && k == (repairs_done + 1) * stops / (o.repairs + 1)) {
      // The merchant pairs a store again while its jobs print: the same
      // device id, a new token. The old worker's batch and the new worker
      // must never both hand over a job.
      const int s = repairs_done % stores;
      const std::string code = std::to_string(200000 + repairs_done);
      control.post("/_dev/pair_code?code=" + code + "&shop=" + shop_of(s) + "&device=" + device_of(s), "");
      ++repairs_done;
      wait_until_serving();
      const auto pair_log = dir / ("pair-" + std::to_string(repairs_done) + ".log");
      AgentChild pair(o.agent, home, pair_log, AgentChild::RuntimeDir::Set, {"pair", "--code", code, "--server", base});
      const int status = pair.wait(60s);
      if (status == 0) {
        ++report.repairs;
      } else {
        std::ifstream in(pair_log);
        report.failures.push_back("pairing store " + std::to_string(s) + " again ended with status " +
                                  std::to_string(status) + ": " + std::string(std::istreambuf_iterator<char>(in), {}));
      }
    }
    if (term) {
      std::this_thread::sleep_for(pause);
      wait_until_serving();
      // As a service stop or Ctrl-C: the whole process group. The job in
      // hand finishes within the shutdown deadline (5 s), or the agent ends
      // and the next start settles it.
      agent->signal_group(SIGTERM);
      ++report.terms;
      const int status = agent->wait(15s);
      if (status == 0) {
        ++report.terms_clean;
      } else {
        report.failures.push_back("SIGTERM ended the agent with status " + std::to_string(status));
      }
    } else if (o.kill_in_ack_every > 0 && k % o.kill_in_ack_every == 1) {
      // Wait for the store to hold an acknowledgement: the job was handed
      // over and the store has not taken its ack.
      const std::size_t held_before = held_acks(control);
      const auto until = Clock::now() + pause * 3;
      bool in_ack = false;
      while (Clock::now() < until && !in_ack) {
        in_ack = held_acks(control) > held_before;
        if (!in_ack) std::this_thread::sleep_for(5ms);
      }
      kill_agent();
      if (in_ack) ++report.kills_in_ack;
    } else if (o.kill_at_random_every > 0 && k % o.kill_at_random_every == 3) {
      std::this_thread::sleep_for(pause);
      kill_agent();
    } else {
      // Inside a hand-over: cupsd freezes the moment a record shows one,
      // so the document cannot have been taken yet, or is half taken.
      std::this_thread::sleep_for(pause / 2);
      const bool seen = wait_for_hand_over(journal_dir, pause * 2);
      if (seen) spooler.pause();
      kill_agent();
      if (seen && hand_overs_in_flight(journal_dir) > 0) ++report.kills_in_hand_over;
      if (seen && std::uniform_int_distribution<int>(0, 1)(random) == 1) {
        // Started again while cupsd is still frozen: it must wait for the
        // scheduler's word before it polls.
        restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 1500)(random)));
        spooler.resume();
        ++report.kills_in_hand_over_restarted_frozen;
        if (o.progress) std::fprintf(stderr, "kill soak: restarted while cupsd was frozen\n");
        continue;
      }
      spooler.resume();
    }
    restart();
    if (o.progress) {
      std::fprintf(stderr, "kill soak: %zu kills (%zu inside a hand-over, %zu in an ack), %zu terms\n", report.kills,
                   report.kills_in_hand_over, report.kills_in_ack, report.terms);
    }
  }
  if (feeder.joinable()) feeder.join();

  // The faults stop, and one more kill frees any acknowledgement the store
  // still holds; the last agent must print or fail and acknowledge the rest.
  control.post("/_dev/clear_faults");
  kill_agent();
  restart();
  const auto drain_deadline = Clock::now() + o.drain_timeout;
  for (;;) {
    if (total_queued(control.get("/_dev/state")) == 0) {
      report.drained = true;
      break;
    }
    if (Clock::now() > drain_deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  wait_until_serving();
  agent->signal_group(SIGTERM);
  if (const int status = agent->wait(15s); status != 0) {
    std::ifstream log(agent_log);
    std::string text(std::istreambuf_iterator<char>(log), {});
    if (text.size() > 3000) text = "..." + text.substr(text.size() - 3000);
    report.failures.push_back("the last agent ended on SIGTERM with status " + std::to_string(status) +
                              "; its log ends:\n" + text);
  }

  const json records = control.get("/_dev/records");
  for (const auto& a : records.at("acks")) {
    if (a.at("held").get<bool>()) ++report.acks_held;
  }
  // Acknowledgements a restarted agent sent before its first poll.
  std::vector<long long> poll_times;
  for (const auto& p : records.at("polls")) poll_times.push_back(p.at("at_us").get<long long>());
  std::sort(poll_times.begin(), poll_times.end());
  for (std::size_t r = 1; r < start_times.size(); ++r) {
    const auto first_poll = std::upper_bound(poll_times.begin(), poll_times.end(), start_times[r]);
    const long long until = first_poll == poll_times.end() ? std::numeric_limits<long long>::max() : *first_poll;
    for (const auto& a : records.at("acks")) {
      const long long at = a.at("at_us").get<long long>();
      if (at > start_times[r] && at < until) ++report.acks_before_first_poll;
    }
  }

  const auto lost_by_cupsd = [&] {
    std::size_t n = 0;
    std::ifstream log(spooler.root() / "log/error_log");
    std::string line;
    while (std::getline(log, line)) {
      if (line.find("Aborting job because it has no files") != std::string::npos) ++n;
    }
    return n;
  };
  {
    std::ifstream log(agent_log);
    std::string line;
    while (std::getline(log, line)) {
      if (line.find("did not finish within") != std::string::npos) ++report.terms_past_deadline;
      if (line.find("before the restart: printed") != std::string::npos ||
          line.find("never got its document") != std::string::npos) {
        ++report.settled_at_start;
      }
    }
  }
  // What the spooler captured: every job acknowledged as printed, once
  // cupsd has written them all (but those it lost at its restart).
  const std::set<std::string> expected = acknowledged_printed(records);
  std::vector<CapturedDocument> captured;
  const auto capture_deadline = Clock::now() + 60s;
  for (;;) {
    std::set<std::string> seen;
    for (int s = 0; s < stores; ++s) {
      for (auto& c : spooler.captured(queue_of(s))) {
        const std::string id = job_of_document(c.data);
        if (expected.contains(id)) seen.insert(id);
      }
    }
    if (seen.size() + lost_by_cupsd() >= expected.size() || Clock::now() > capture_deadline) break;
    std::this_thread::sleep_for(250ms);
  }
  // A second copy of a job may still be on its way to the capture.
  std::this_thread::sleep_for(1s);
  for (int s = 0; s < stores; ++s) {
    for (auto& c : spooler.captured(queue_of(s))) {
      std::string id = job_of_document(c.data);
      captured.push_back(CapturedDocument{std::move(id), std::move(c.data)});
    }
  }
  report.spooler_lost_at_restart = lost_by_cupsd();

  // Judge each job. Each capture is one CUPS job (the capture backend names
  // its files by job id), so two captures of one store job are two
  // hand-overs of it.
  std::map<std::string, std::size_t> captures;
  for (const auto& c : captured) ++captures[c.job_id];
  std::map<std::string, std::optional<AckView>> last_applied;
  for (const auto& a : records.at("acks")) {
    if (a.at("applied").get<bool>())
      last_applied[a.at("job_id").get<std::string>()] = read_ack(a.at("body").get<std::string>());
  }
  std::vector<std::string> ex_twice, ex_unacked, ex_not_captured, ex_not_acked, ex_down, ex_unknown;
  const auto note = [](std::vector<std::string>& v, const std::string& id) {
    if (v.size() < 5) v.push_back(id);
  };
  report.queued = ids.size();
  for (const auto& id : ids) {
    const std::size_t n = captures.contains(id) ? captures[id] : 0;
    if (n > 0) ++report.printed;
    if (n > 1) {
      ++report.printed_twice;
      note(ex_twice, id);
    }
    auto it = last_applied.find(id);
    if (it == last_applied.end() || !it->second) {
      ++report.never_acknowledged;
      note(ex_unacked, id);
      continue;
    }
    if (it->second->status == "printed") {
      ++report.acked_printed;
      if (n == 0) {
        ++report.printed_ack_not_captured;
        note(ex_not_captured, id);
      }
      continue;
    }
    ++report.acked_failed;
    if (it->second->error.starts_with("print outcome unknown")) {
      ++report.outcome_unknown;
      note(ex_unknown, id);
      continue;
    }
    if (it->second->error_code == "printer_not_found") {
      // Every queue exists: only a stopped scheduler says otherwise, and
      // the job should have waited for it.
      ++report.failed_spooler_down;
      note(ex_down, id);
    }
    if (n > 0) {
      ++report.captured_not_acked_printed;
      note(ex_not_acked, id);
    }
  }
  const auto add = [&](std::size_t count, const std::string& what, const std::vector<std::string>& examples) {
    if (count == 0) return;
    std::string text = std::to_string(count) + " " + what;
    for (const auto& e : examples) text += " " + e;
    report.failures.push_back(std::move(text));
  };
  add(report.printed_twice, "jobs printed more than once", ex_twice);
  add(report.never_acknowledged, "jobs never acknowledged", ex_unacked);
  if (report.printed_ack_not_captured > report.spooler_lost_at_restart) {
    add(report.printed_ack_not_captured - report.spooler_lost_at_restart,
        "jobs acknowledged as printed but never captured (beyond those cupsd lost)", ex_not_captured);
  }
  add(report.captured_not_acked_printed, "jobs captured but acknowledged as failed", ex_not_acked);
  add(report.failed_spooler_down, "jobs failed as printer_not_found while the scheduler was down", ex_down);
  add(report.outcome_unknown, "jobs acknowledged \"print outcome unknown\" although cupsd keeps its history",
      ex_unknown);
  if (!report.drained) report.failures.push_back("the queues did not drain after the faults stopped");
  if (!report.failures.empty()) keep_evidence(report.failures, agent_log, spooler.root() / "log/error_log", records);
  return report;
}

std::string format_kill_report(const KillSoakOptions& o, const KillSoakReport& r) {
  std::ostringstream out;
  out << "\n### Kill soak: " << o.stores << " stores x " << o.jobs_per_store << " jobs, agent killed " << r.kills
      << " times (" << r.kills_in_hand_over << " inside a hand-over, " << r.kills_in_ack
      << " while the store held the acknowledgement), SIGTERM to its process group " << r.terms << " times\n\n";
  out << "| jobs | count |\n|---|---|\n";
  out << "| queued | " << r.queued << " |\n";
  out << "| printed (captured by the spooler) | " << r.printed << " |\n";
  out << "| acknowledged as printed | " << r.acked_printed << " |\n";
  out << "| acknowledged as failed | " << r.acked_failed << " |\n";
  out << "| - \"print outcome unknown\" (CUPS forgot the job) | " << r.outcome_unknown << " |\n";
  out << "| - as printer_not_found while the scheduler was down (a fault) | " << r.failed_spooler_down << " |\n";
  out << "| never acknowledged | " << r.never_acknowledged << " |\n";
  out << "| printed twice | " << r.printed_twice << " |\n";
  out << "| acknowledged printed, not captured (cupsd lost " << r.spooler_lost_at_restart << " at its restart) | "
      << r.printed_ack_not_captured << " |\n";
  out << "| captured, acknowledged failed | " << r.captured_not_acked_printed << " |\n";
  out << "| hand-overs a restarted agent settled by asking CUPS | " << r.settled_at_start << " |\n";
  out << "\n| agent stops and faults | count |\n|---|---|\n";
  out << "| SIGKILL | " << r.kills << " |\n";
  out << "| - inside a hand-over (cupsd frozen, record on disk, no outcome) | " << r.kills_in_hand_over << " |\n";
  out << "| - - started again while cupsd was still frozen | " << r.kills_in_hand_over_restarted_frozen << " |\n";
  out << "| - while the store held an acknowledgement | " << r.kills_in_ack << " |\n";
  out << "| SIGTERM to the process group, ended with status 0 | " << r.terms_clean << " of " << r.terms << " |\n";
  out << "| - of them past the shutdown deadline | " << r.terms_past_deadline << " |\n";
  out << "| state directory's disk full for " << o.disk_full.count() << " ms | " << (r.disk_filled ? "yes" : "no")
      << " |\n";
  out << "| second agent without XDG_RUNTIME_DIR refused | "
      << (o.second_agent_without_runtime_dir ? std::to_string(r.second_agent_refused) : std::string("not tried"))
      << " |\n";
  out << "| pairings of the same device done again while printing | " << r.repairs << " of " << o.repairs << " |\n";
  out << "| acknowledgements held by the store | " << r.acks_held << " |\n";
  out << "| acknowledgements sent by a restarted agent before its first poll | " << r.acks_before_first_poll << " |\n";
  out << "\nrun time " << r.seconds << " s\n";
  if (r.failures.empty()) {
    out << "\nall rules held\n";
  } else {
    out << "\nRULES BROKEN:\n";
    for (const auto& f : r.failures) out << "- " << f << "\n";
  }
  return out.str();
}

}  // namespace soak
