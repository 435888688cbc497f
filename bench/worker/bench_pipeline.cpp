// Job pipeline: N raw label jobs (2 KB each, 20 per poll answer) from the
// fake store to a private spooler through the real agent (App, start_worker,
// worker task, journal, CupsBackend), against two shell loops on the same
// documents:
//   (a) curl fetches each document and pipes it into `lp -s -o raw`;
//   (b) `lp -s -o raw` over the documents already on disk (the bare lp loop).
// Every run ends when its last job is done, and the next run starts only
// after the spooler has captured every job so far, so no run pays for the
// previous one's backlog.
//
// What following each label to the paper costs: the agent runs in pairs,
// once following its jobs in the scheduler after the hand-over (as it ships)
// and once with a print layer that does not follow them, alternating the
// order (ABBA) so that a drift of the machine falls on both alike. The cost
// is the median of the following runs over the median of the others, after
// a first run that warms the scheduler and is not counted.
//
// The agent keeps a job journal in a temp directory, as the product does:
// each job's hand-over record is synced to the disk after Create-Job and
// before Send-Document. Its phases per job, from the journal's own report
// (the monotonic clock, the clock of the store's receive times):
//   ready -> hand-over record durable: from the moment the agent could start
//     on the job (the poll answer for the first job of a batch, the store's
//     receipt of the previous job's acknowledgement otherwise): the download
//     over loopback, Create-Job and the record's fdatasync;
//   record durable -> outcome recorded: Send-Document and its answer;
//   outcome recorded -> acknowledgement received by the store.
//
//   CB_BENCH_JOBS=500 (default) sets N; CB_BENCH_PAIRS=5 (default) the
//   number of pairs of agent runs.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

// The same scheduler without following: hands jobs over and settles them
// exactly as CupsBackend does, and sends no look after the hand-over.
class UnfollowedCups final : public agent_core::PrintBackend {
 public:
  boost::asio::awaitable<std::expected<std::vector<agent_core::PrinterInfo>, agent_core::PrintError>> list_printers()
      const override {
    return m_cups.list_printers();
  }
  boost::asio::awaitable<agent_core::HandOverResult> hand_over(std::span<const std::uint8_t> document,
                                                               std::string mime_type, agent_core::PrintRequest request,
                                                               agent_core::HandOverHook hook) const override {
    return m_cups.hand_over(document, std::move(mime_type), std::move(request), std::move(hook));
  }
  boost::asio::awaitable<std::expected<agent_core::Settlement, agent_core::PrintError>> settle(
      agent_core::CreatedJob job) const override {
    return m_cups.settle(std::move(job));
  }

 private:
  agent_core::CupsBackend m_cups;
};

int run_shell(const std::string& script) { return std::system(("/bin/bash -c '" + script + "'").c_str()); }

// Runs the agent until the store has received n acknowledgements; the time
// from queueing the jobs to the last acknowledgement. With a journal
// directory, `durable` and `written` get the monotonic time (ns) at which
// each job's hand-over record was synced to the disk and its outcome reached
// the journal's file.
Clock::duration agent_run(test_support::JobStore& store, int n, int first_index, bool follow,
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
      [follow]() -> std::shared_ptr<const agent_core::PrintBackend> {
        if (follow) return std::make_shared<const agent_core::CupsBackend>();
        return std::make_shared<const UnfollowedCups>();
      },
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
          std::map<std::string, long long>* into = nullptr;
          if (stage == agent_core::JobJournal::Stage::HandOverDurable) into = durable;
          if (stage == agent_core::JobJournal::Stage::Written) into = written;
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

// CPU seconds a process and its reaped children have used (the scheduler's
// children are the backends that write each job out).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime, stime, cutime, cstime are 14-17.
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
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

  // The agent, with its journal, in pairs: following its jobs and not. Every
  // phase of each job is timed in the runs that follow them.
  const int pairs = std::max(1, std::getenv("CB_BENCH_PAIRS") ? std::atoi(std::getenv("CB_BENCH_PAIRS")) : 5);
  const auto journals = dir / "journal";
  std::map<std::string, long long> durable_at, written_at;
  // A first run warms the scheduler, the disk and the caches; it is not
  // counted.
  (void)agent_run(store, n, 0, false, journals);
  settle(static_cast<std::size_t>(n));
  const std::size_t polls_before = store.polls().size();
  const std::size_t acks_before = store.acks().size();
  std::vector<double> following, unfollowed;
  std::vector<std::string> order;
  int first = n;
  for (int round = 0; round < 2 * pairs; ++round) {
    // A B B A A B ...: each pair alternates which run goes first.
    const bool follow = ((round + 1) / 2) % 2 == 0;
    const double own_before = cpu_seconds(getpid()), spooler_before = cpu_seconds(spooler.pid());
    const auto took =
        agent_run(store, n, first, follow, journals, follow ? &durable_at : nullptr, follow ? &written_at : nullptr);
    first += n;
    settle(static_cast<std::size_t>(n));
    (follow ? following : unfollowed).push_back(bench::seconds(took));
    order.push_back(bench::fmt("| %s | %.2f | %.2f | %.2f |", follow ? "following" : "not following",
                               bench::seconds(took), cpu_seconds(getpid()) - own_before,
                               cpu_seconds(spooler.pid()) - spooler_before));
  }
  const double agent_s = percentile(following, 0.5);
  const double unfollowed_s = percentile(unfollowed, 0.5);
  const double follow_cost = agent_s / unfollowed_s - 1;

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

  auto ns = [](Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  std::map<std::string, long long> ack_at;
  const auto acks = store.acks();
  for (std::size_t i = acks_before; i < acks.size(); ++i) ack_at[acks[i].job_id] = ns(acks[i].received);
  std::vector<double> to_record_ms, send_ms, to_ack_ms;
  const auto polls = store.polls();
  for (std::size_t p = polls_before; p < polls.size(); ++p) {
    long long ready = ns(polls[p].answered);
    for (const auto& id : polls[p].job_ids) {
      auto record = durable_at.find(id);
      auto outcome = written_at.find(id);
      auto ack = ack_at.find(id);
      if (record == durable_at.end() || outcome == written_at.end() || ack == ack_at.end()) continue;
      to_record_ms.push_back(static_cast<double>(record->second - ready) / 1e6);
      send_ms.push_back(static_cast<double>(outcome->second - record->second) / 1e6);
      to_ack_ms.push_back(static_cast<double>(ack->second - outcome->second) / 1e6);
      ready = ack->second;
    }
  }

  const double ta = agent_s, tc = bench::seconds(curl_loop);
  std::printf("\n### Job pipeline: %d raw jobs of 2 KB, batches of 20\n\n", n);
  std::printf("| run | total s | per job ms |\n|---|---|---|\n");
  std::printf("| agent, median of %zu runs (two-phase hand-over, record synced first) | %.2f | %.2f |\n",
              following.size(), ta, ta * 1000 / n);
  std::printf("| (a) curl + lp loop | %.2f | %.2f |\n", tc, tc * 1000 / n);
  std::printf("| (b) bare lp loop over files | %.2f | %.2f |\n", tl, tl * 1000 / n);
  std::printf(
      "\n| agent run, in order | s | CPU s, agent and store | CPU s, scheduler and backends |\n|---|---|---|---|\n");
  for (const auto& run : order) std::printf("%s\n", run.c_str());
  std::printf("\n| following each label after the hand-over | median s | runs |\n|---|---|---|\n");
  std::printf("| not following | %.2f | %zu |\n", unfollowed_s, unfollowed.size());
  std::printf("| following (as shipped) | %.2f | %zu |\n", agent_s, following.size());
  std::printf("| cost of following | %+.1f %% | target <= +5 %% |\n", follow_cost * 100);
  std::printf("\n| ratio | value | target |\n|---|---|---|\n");
  std::printf("| agent / (a) | %.3f | |\n", ta / tc);
  std::printf("| agent / (b) bare lp loop | %.3f | <= 0.85 |\n", ta / tl);
  std::printf("\n| per job (%zu jobs) | p50 ms | p99 ms |\n|---|---|---|\n", to_record_ms.size());
  std::printf("| ready -> hand-over record durable (download, Create-Job, fdatasync) | %.3f | %.3f |\n",
              percentile(to_record_ms, 0.5), percentile(to_record_ms, 0.99));
  std::printf("| record durable -> outcome recorded (Send-Document and its answer) | %.3f | %.3f |\n",
              percentile(send_ms, 0.5), percentile(send_ms, 0.99));
  std::printf("| outcome recorded -> acknowledgement received | %.3f | %.3f |\n", percentile(to_ack_ms, 0.5),
              percentile(to_ack_ms, 0.99));

  const std::string what = "pipeline: " + std::to_string(n) + " raw 2 KB jobs";
  bench::summary_row(what + ", agent vs bare lp loop over files", bench::fmt("%.2f s", ta), bench::fmt("%.2f s", tl),
                     bench::fmt("%.3f", ta / tl), "<= 0.85");
  bench::summary_row(what + ", following each label vs not", bench::fmt("%.2f s", agent_s),
                     bench::fmt("%.2f s", unfollowed_s), bench::fmt("%+.1f %%", follow_cost * 100), "<= +5 %");
  bench::summary_row(what + ", agent vs curl + lp loop", bench::fmt("%.2f s", ta), bench::fmt("%.2f s", tc),
                     bench::fmt("%.3f", ta / tc), "");
  bench::summary_row("pipeline: ready -> hand-over record durable, p50 / p99",
                     bench::fmt("%.2f / %.2f ms", percentile(to_record_ms, 0.5), percentile(to_record_ms, 0.99)), "",
                     "", "");
  bench::summary_row("pipeline: record durable -> Send-Document answered, p50 / p99",
                     bench::fmt("%.2f / %.2f ms", percentile(send_ms, 0.5), percentile(send_ms, 0.99)), "", "", "");
  bench::summary_row("pipeline: outcome recorded -> ack received, p50 / p99",
                     bench::fmt("%.2f / %.2f ms", percentile(to_ack_ms, 0.5), percentile(to_ack_ms, 0.99)), "", "", "");
  return 0;
}
