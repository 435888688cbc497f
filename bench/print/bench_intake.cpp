// Spooler intake with many stores: S paired stores (default 10) with J raw
// label jobs of 2 KB each (default 50) queued on the fake store at once, all
// printed by the real agent (App, start_worker, worker tasks, CupsBackend)
// into one private queue. Baseline, in the same run against the same
// spooler: the spooler's best intake, the fastest of bare `lp` loops over the
// same documents on disk run 1, 2, 4 and 8 in parallel. Target: agent time
// per job <= 0.90 x the baseline, with the process's thread count flat
// (sampled every 5 ms while the jobs print; the fake store runs in this
// process too, on a fixed pool of its own).
//
// Every run starts only after the spooler has captured every job so far, so
// no run pays for the previous one's backlog.
//
//   bench_intake [--sweep]
//   CB_BENCH_STORES=10, CB_BENCH_STORE_JOBS=50 set S and J.
//   --sweep also runs the agent with spooler pools of 1, 2, 4, 8 and 16
//   threads (the cap on hand-overs under way at once; the default is
//   agent_core::default_spooler_concurrency()).

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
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
#include "core/jobs/print.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* queue = "Bench";

std::string token_of(int s) { return "cbd_bench_intake_" + std::to_string(s); }
std::string device_of(int s) { return "bench-device-" + std::to_string(s); }

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

struct AgentRun {
  double total = 0;  // seconds from queueing to the last acknowledgement
  int threads_before = 0;
  int threads_min = 0;
  int threads_max = 0;
  int threads_after = 0;
};

AgentRun agent_run(test_support::JobStore& store, int stores, int per_store, int first_index,
                   std::optional<std::size_t> pool_threads) {
  agent_core::Runtime runtime;
  if (pool_threads) agent_core::set_spooler_concurrency(runtime.io(), *pool_threads);
  test_support::QuietShell shell;
  agent_core::MemoryCredentialStore credentials;
  agent_core::Config config;
  for (int s = 0; s < stores; ++s) {
    config.pairings.push_back(agent_core::Pairing{
        store.sim().base_url(), device_of(s), "bench-" + std::to_string(s) + ".myshopify.com", "Bench", std::nullopt});
    (void)credentials.set(agent_core::build::app_id, device_of(s), token_of(s));
  }
  agent_app::App app{
      agent_app::AppState("/nonexistent/config.json", std::string(agent_core::build::app_id), std::move(config)),
      runtime,
      shell,
      credentials,
      [] { return std::make_shared<const agent_core::CupsBackend>(); },
      {}};
  const std::size_t acks_before = store.acks().size();
  const std::size_t polls_before = store.polls().size();
  agent_app::start_all_workers(app);
  store.wait_for_polls(polls_before + static_cast<std::size_t>(stores), 30s);
  std::this_thread::sleep_for(100ms);

  // The sampler runs before the first count, so it counts itself throughout.
  AgentRun run;
  std::atomic<bool> done{false};
  std::atomic<bool> counted{false};
  std::thread sampler([&] {
    while (!counted) std::this_thread::sleep_for(1ms);
    while (!done) {
      const int n = thread_count();
      run.threads_min = std::min(run.threads_min, n);
      run.threads_max = std::max(run.threads_max, n);
      std::this_thread::sleep_for(5ms);
    }
  });

  run.threads_before = thread_count();
  run.threads_min = run.threads_max = run.threads_before;
  counted = true;
  const auto t0 = Clock::now();
  for (int j = 0; j < per_store; ++j) {
    for (int s = 0; s < stores; ++s) {
      const int i = first_index + j * stores + s;
      store.enqueue(token_of(s), test_support::StoreJob{.id = "intake-" + std::to_string(i),
                                                        .format = "raw",
                                                        .order_name = "intake-" + std::to_string(i),
                                                        .printer = queue,
                                                        .document = bench::label_document(i)});
    }
  }
  const auto n = static_cast<std::size_t>(stores * per_store);
  if (!store.wait_for_acks(acks_before + n, 900s)) {
    std::fprintf(stderr, "agent run did not finish\n");
    std::exit(1);
  }
  run.total = bench::seconds(store.acks().back().received - t0);
  done = true;
  sampler.join();
  run.threads_after = thread_count();

  for (int s = 0; s < stores; ++s) agent_app::stop_worker(app, device_of(s));
  for (const auto& t : app.state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; })) {
    t.wait_blocking(10s);
  }
  std::this_thread::sleep_for(50ms);
  runtime.stop();
  return run;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sweep = argc > 1 && std::strcmp(argv[1], "--sweep") == 0;
  const int stores = env_int("CB_BENCH_STORES", 10);
  const int per_store = env_int("CB_BENCH_STORE_JOBS", 50);
  const int n = stores * per_store;

  test_support::CupsSpooler spooler;
  spooler.add_raw_queue(queue);
  test_support::JobStore store;
  for (int s = 0; s < stores; ++s) store.add_device(token_of(s), device_of(s), queue);
  test_support::TempDir dir;
  for (int i = 0; i < n; ++i) std::ofstream(dir / ("doc-" + std::to_string(i))) << bench::label_document(i);
  std::size_t captured = 0;
  auto settle = [&] {
    captured += static_cast<std::size_t>(n);
    spooler.wait_for_jobs(queue, captured, std::chrono::milliseconds(900000));
  };

  std::printf("\n### Spooler intake: %d stores x %d raw jobs of 2 KB, queued at once\n\n", stores, per_store);
  std::printf("| run | total s | per job ms | threads before / min-max / after |\n|---|---|---|---|\n");

  double best_loop = 0;
  int best_parallel = 0;
  for (int parallel : {1, 2, 4, 8}) {
    const double t = bench::bare_lp_loops(dir.path().string(), n, parallel, queue, "loop");
    if (t < 0) {
      std::fprintf(stderr, "lp loop failed\n");
      return 1;
    }
    settle();
    std::printf("| %d bare lp loop%s over files | %.2f | %.2f | |\n", parallel, parallel == 1 ? "" : "s", t,
                t * 1000 / n);
    if (best_parallel == 0 || t < best_loop) {
      best_loop = t;
      best_parallel = parallel;
    }
  }

  int index = 0;
  auto report = [&](const char* what, const AgentRun& r) {
    std::printf("| %s | %.2f | %.2f | %d / %d-%d / %d |\n", what, r.total, r.total * 1000 / n, r.threads_before,
                r.threads_min, r.threads_max, r.threads_after);
  };
  const AgentRun agent = agent_run(store, stores, per_store, index, std::nullopt);
  index += n;
  settle();
  report(("agent, spooler pool " + std::to_string(agent_core::default_spooler_concurrency())).c_str(), agent);
  if (sweep) {
    for (std::size_t limit : {1u, 2u, 4u, 8u, 16u}) {
      const AgentRun r = agent_run(store, stores, per_store, index, limit);
      index += n;
      settle();
      report(("agent, spooler pool " + std::to_string(limit)).c_str(), r);
    }
  }

  const double ours = agent.total * 1000 / n;
  const double base = best_loop * 1000 / n;
  // "after" is counted once the sampler has ended, so one fewer is flat too.
  const bool flat = agent.threads_max <= agent.threads_before && agent.threads_after <= agent.threads_before;
  std::printf("\n| figure | value | target |\n|---|---|---|\n");
  std::printf("| agent / best lp intake (%d loops) | %.3f | <= 0.90 |\n", best_parallel, ours / base);
  std::printf("| threads while printing | %s | flat |\n", flat ? "flat" : "grew");

  bench::summary_row("intake: " + std::to_string(stores) + " stores x " + std::to_string(per_store) +
                         " raw 2 KB jobs, agent vs best bare lp loops (" + std::to_string(best_parallel) + ")",
                     bench::fmt("%.2f ms/job", ours), bench::fmt("%.2f ms/job", base), bench::fmt("%.3f", ours / base),
                     "<= 0.90");
  bench::summary_row("intake: agent threads before / max while printing",
                     bench::fmt("%d / %d", agent.threads_before, agent.threads_max), "", "", "flat");
  return 0;
}
