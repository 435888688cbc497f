// Job pipeline: N raw label jobs (2 KB each, 20 per poll answer) from the
// fake store to a private spooler through the real agent (App, start_worker,
// worker task, CupsBackend), against two shell loops on the same documents:
//   (a) curl fetches each document and pipes it into `lp -s -o raw`;
//   (b) `lp -s -o raw` over the documents already on disk.
// Every run ends when its last `lp` has returned, and the next run starts only
// after the spooler has captured every job so far, so no run pays for the
// previous one's backlog.
//
// The agent's own overhead per job is measured in a second agent run with a
// stand-in `lp` (bench_lp_timing) that logs its start and end on the
// monotonic clock, the clock of the store's receive times:
//   before lp: from the moment the agent could start on the job (the poll
//     answer for the first job of a batch, the store's receipt of the previous
//     job's acknowledgement otherwise) to lp starting. This includes the
//     document download over loopback and the stand-in's own process start.
//   after lp: from lp exiting to the store receiving the acknowledgement.
//   lp exits -> journal record on disk: the window in which a stop of the
//     agent could still print the job a second time after a restart.
// The stand-in adds a fork and exec, so the totals of that run are not used
// for the ratios. A third run, with the stand-in and without a journal,
// gives the journal's cost per job (the difference of the "after lp" times).
//
// Every agent run but the last keeps a job journal in a temp directory, as
// the product does.
//
//   CB_BENCH_JOBS=500 (default) sets N.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/state/state.hpp"
#include "app/stores/supervisor.hpp"
#include "bench/common/labels.hpp"
#include "bench/common/summary.hpp"
#include "build_info.hpp"
#include "core/credentials.hpp"
#include "core/jobs/journal.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* token = "cbd_bench_pipeline";
constexpr const char* queue = "Bench";

std::string job_id(int i) { return "bench-" + std::to_string(i); }

int run_shell(const std::string& script) { return std::system(("/bin/bash -c '" + script + "'").c_str()); }

// Runs the agent until the store has received n acknowledgements; the time
// from queueing the jobs to the last acknowledgement. With a journal
// directory, `written` and `durable` get the monotonic time (ns) at which
// each job's outcome reached the journal's file and was synced to the disk.
Clock::duration agent_run(test_support::JobStore& store, int n, int first_index,
                          const std::filesystem::path& journal_dir, std::map<std::string, long long>* durable = nullptr,
                          std::map<std::string, long long>* written = nullptr) {
  agent_core::Runtime runtime;
  test_support::QuietShell shell;
  agent_core::MemoryCredentialStore credentials;
  agent_core::Config config;
  config.pairings.push_back(
      agent_core::Pairing{store.sim().base_url(), "bench-device", "bench.myshopify.com", "Bench", std::nullopt});
  (void)credentials.set(agent_core::build::app_id, "bench-device", token);
  agent_app::App app{
      agent_app::AppState("/nonexistent/config.json", std::string(agent_core::build::app_id), std::move(config)),
      runtime,
      shell,
      credentials,
      [] { return std::make_shared<const agent_core::CupsBackend>(); },
      {},
      journal_dir};
  // The worker opens the same journal object; it is watched only here.
  std::shared_ptr<agent_core::JobJournal> journal;
  std::mutex durable_mutex;
  if (!journal_dir.empty() && durable != nullptr) {
    journal = agent_core::JobJournal::open(
        journal_dir, agent_core::StoreIdentity{store.sim().base_url(), "bench.myshopify.com", "bench-device"});
    journal->set_durable_observer(
        [durable, written, &durable_mutex](const std::string& id, agent_core::JobJournal::Stage stage) {
          const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
          std::lock_guard lk(durable_mutex);
          auto* into = stage == agent_core::JobJournal::Stage::Synced ? durable : written;
          if (into != nullptr) (*into)[id] = static_cast<long long>(at);
        });
  }
  const std::size_t acks_before = store.acks().size();
  const std::size_t polls_before = store.polls().size();
  agent_app::start_all_workers(app);
  store.wait_for_polls(polls_before + 1, 30s);

  const auto t0 = Clock::now();
  for (int i = first_index; i < first_index + n; ++i) {
    store.enqueue(token, test_support::StoreJob{.id = job_id(i),
                                                .format = "raw",
                                                .order_name = job_id(i),
                                                .printer = queue,
                                                .document = bench::label_document(i)});
  }
  if (!store.wait_for_acks(acks_before + static_cast<std::size_t>(n), 600s)) {
    std::fprintf(stderr, "agent run did not finish\n");
    std::exit(1);
  }
  const auto elapsed = store.acks().back().received - t0;

  agent_app::stop_worker(app, "bench-device");
  for (const auto& t : app.state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; })) {
    t.wait_blocking(10s);
  }
  std::this_thread::sleep_for(50ms);
  runtime.stop();
  if (journal) journal->set_durable_observer(nullptr);
  return elapsed;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace

int main() {
  const int n = std::getenv("CB_BENCH_JOBS") ? std::atoi(std::getenv("CB_BENCH_JOBS")) : 500;
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue(queue);
  test_support::JobStore store;
  store.add_device(token, "bench-device", queue);
  store.set_batch_size(20);
  test_support::TempDir dir;
  std::size_t captured = 0;
  auto settle = [&](std::size_t more) {
    captured += more;
    spooler.wait_for_jobs(queue, captured, std::chrono::milliseconds(600000));
  };

  // The agent, plain.
  const auto journals = dir / "journal";
  const auto agent = agent_run(store, n, 0, journals);
  settle(static_cast<std::size_t>(n));

  // (a) curl + lp per document, from the same store.
  std::ostringstream a;
  a << "for i in $(seq 0 " << n - 1 << "); do curl -s -f -H \"Authorization: Bearer " << token << "\" "
    << store.sim().base_url() << "/docs/bench-$i | lp -s -o raw -d " << queue << " -t \"curl $i\" || exit 1; done";
  auto t0 = Clock::now();
  if (run_shell(a.str()) != 0) return 1;
  const auto curl_loop = Clock::now() - t0;
  settle(static_cast<std::size_t>(n));

  // (b) lp per document already on disk.
  for (int i = 0; i < n; ++i) std::ofstream(dir / ("doc-" + std::to_string(i))) << bench::label_document(i);
  const double tl = bench::bare_lp_loops(dir.path().string(), n, 1, queue, "disk");
  if (tl < 0) return 1;
  settle(static_cast<std::size_t>(n));

  // The agent again, with the timing stand-in for lp first on PATH.
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(CB_LP_TIMING, bin / "lp");
  const auto log = dir / "lp-times.log";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  ::setenv("CB_LP_TIMING_LOG", log.c_str(), 1);
  ::setenv("CB_REAL_LP", "/usr/bin/lp", 1);
  std::map<std::string, std::pair<long long, long long>> lp_times;  // title -> start, end
  auto ns = [](Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  // One timed run: the time from the agent being ready to lp starting, and
  // from lp exiting to the ack, per job.
  struct Timed {
    std::vector<double> before_ms, after_ms;
  };
  auto timed_run = [&](int first, const std::filesystem::path& journal_dir, std::map<std::string, long long>* durable,
                       std::map<std::string, long long>* written) {
    const std::size_t polls_before = store.polls().size();
    const std::size_t acks_before = store.acks().size();
    agent_run(store, n, first, journal_dir, durable, written);
    settle(static_cast<std::size_t>(n));
    {
      std::ifstream in(log);
      std::string title_word, label;
      long long s = 0, e = 0;
      // Titles are "Crateblossom bench-<i>".
      while (in >> title_word >> label >> s >> e) lp_times[label] = {s, e};
    }
    std::map<std::string, long long> ack_at;
    const auto acks = store.acks();
    for (std::size_t i = acks_before; i < acks.size(); ++i) ack_at[acks[i].job_id] = ns(acks[i].received);
    Timed t;
    const auto polls = store.polls();
    for (std::size_t p = polls_before; p < polls.size(); ++p) {
      long long ready = ns(polls[p].answered);
      for (const auto& id : polls[p].job_ids) {
        auto lp = lp_times.find(id);
        auto ack = ack_at.find(id);
        if (lp == lp_times.end() || ack == ack_at.end()) continue;
        t.before_ms.push_back(static_cast<double>(lp->second.first - ready) / 1e6);
        t.after_ms.push_back(static_cast<double>(ack->second - lp->second.second) / 1e6);
        ready = ack->second;
      }
    }
    return t;
  };
  std::map<std::string, long long> durable_at, written_at;
  const Timed with_journal = timed_run(n, journals, &durable_at, &written_at);
  const Timed without_journal = timed_run(2 * n, {}, nullptr, nullptr);
  ::setenv("PATH", old_path.c_str(), 1);
  const std::vector<double>& before_ms = with_journal.before_ms;
  const std::vector<double>& after_ms = with_journal.after_ms;
  const auto since_lp_exit = [&](const std::map<std::string, long long>& at_of) {
    std::vector<double> out;
    for (const auto& [id, at] : at_of) {
      if (auto lp = lp_times.find(id); lp != lp_times.end()) {
        out.push_back(static_cast<double>(at - lp->second.second) / 1e6);
      }
    }
    return out;
  };
  const std::vector<double> window_ms = since_lp_exit(durable_at);
  const std::vector<double> written_ms = since_lp_exit(written_at);
  // The whole time in which a kill leaves the job in doubt: lp has been
  // started, so it may reach the printer, and no outcome is in the journal
  // yet, so a restarted agent prints the job again when the store delivers
  // it anew.
  std::vector<double> in_doubt_ms;
  for (const auto& [id, at] : written_at) {
    if (auto lp = lp_times.find(id); lp != lp_times.end()) {
      in_doubt_ms.push_back(static_cast<double>(at - lp->second.first) / 1e6);
    }
  }

  const double ta = bench::seconds(agent), tc = bench::seconds(curl_loop);
  std::printf("\n### Job pipeline: %d raw jobs of 2 KB, batches of 20\n\n", n);
  std::printf("| run | total s | per job ms |\n|---|---|---|\n");
  std::printf("| agent | %.2f | %.2f |\n", ta, ta * 1000 / n);
  std::printf("| (a) curl + lp loop | %.2f | %.2f |\n", tc, tc * 1000 / n);
  std::printf("| (b) lp loop over files | %.2f | %.2f |\n", tl, tl * 1000 / n);
  std::printf("\n| ratio | value | target |\n|---|---|---|\n");
  std::printf("| agent / (a) | %.3f | <= 0.85 |\n", ta / tc);
  std::printf("| agent / (b) | %.3f | <= 1.10 |\n", ta / tl);
  std::printf("\n| agent overhead per job (%zu jobs) | p50 ms | p99 ms | target p50 / p99 |\n|---|---|---|---|\n",
              before_ms.size());
  std::printf("| ready -> lp starts (incl. download) | %.3f | %.3f | 1 / 5 |\n", percentile(before_ms, 0.5),
              percentile(before_ms, 0.99));
  std::printf("| lp exits -> ack received | %.3f | %.3f | 1 / 5 |\n", percentile(after_ms, 0.5),
              percentile(after_ms, 0.99));
  std::printf("| lp exits -> ack received, no journal | %.3f | %.3f | |\n", percentile(without_journal.after_ms, 0.5),
              percentile(without_journal.after_ms, 0.99));
  const double journal_p50 = percentile(after_ms, 0.5) - percentile(without_journal.after_ms, 0.5);
  const double journal_p99 = percentile(after_ms, 0.99) - percentile(without_journal.after_ms, 0.99);
  std::printf("| journal's cost per job (difference of the two above) | %.3f | %.3f | - / 1 |\n", journal_p50,
              journal_p99);
  std::printf("| lp exits -> journal record in the file (survives a kill) (%zu jobs) | %.3f | %.3f | |\n",
              written_ms.size(), percentile(written_ms, 0.5), percentile(written_ms, 0.99));
  std::printf("| lp exits -> journal record synced (survives a power cut) (%zu jobs) | %.3f | %.3f | |\n",
              window_ms.size(), percentile(window_ms, 0.5), percentile(window_ms, 0.99));
  std::printf(
      "| lp starts -> journal record in the file: a kill here may print the job twice (%zu jobs) | %.3f | %.3f "
      "| |\n",
      in_doubt_ms.size(), percentile(in_doubt_ms, 0.5), percentile(in_doubt_ms, 0.99));

  const std::string what = "pipeline: " + std::to_string(n) + " raw 2 KB jobs";
  bench::summary_row(what + ", agent vs curl + lp loop", bench::fmt("%.2f s", ta), bench::fmt("%.2f s", tc),
                     bench::fmt("%.3f", ta / tc), "<= 0.85");
  bench::summary_row(what + ", agent vs lp loop over files", bench::fmt("%.2f s", ta), bench::fmt("%.2f s", tl),
                     bench::fmt("%.3f", ta / tl), "<= 1.10");
  bench::summary_row("pipeline: poll answer -> lp starts, p50 / p99",
                     bench::fmt("%.2f / %.2f ms", percentile(before_ms, 0.5), percentile(before_ms, 0.99)), "", "",
                     "1 / 5 ms");
  bench::summary_row("pipeline: lp exits -> ack received, p50 / p99",
                     bench::fmt("%.2f / %.2f ms", percentile(after_ms, 0.5), percentile(after_ms, 0.99)), "", "",
                     "1 / 5 ms");
  bench::summary_row("pipeline: lp exits -> journal record in the file, p50 / p99",
                     bench::fmt("%.3f / %.3f ms", percentile(written_ms, 0.5), percentile(written_ms, 0.99)), "", "",
                     "");
  bench::summary_row("pipeline: lp exits -> journal record synced to disk, p50 / p99",
                     bench::fmt("%.2f / %.2f ms", percentile(window_ms, 0.5), percentile(window_ms, 0.99)), "", "", "");
  bench::summary_row("pipeline: lp starts -> journal record in the file (a kill here may print twice), p50 / p99",
                     bench::fmt("%.2f / %.2f ms", percentile(in_doubt_ms, 0.5), percentile(in_doubt_ms, 0.99)), "", "",
                     "");
  bench::summary_row("pipeline: journal's cost per job (lp exits -> ack, with vs without), p50 / p99",
                     bench::fmt("%.2f / %.2f ms", journal_p50, journal_p99), "", "", "p99 <= 1 ms");
  return 0;
}
