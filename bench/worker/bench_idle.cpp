// Idle scale: 1, 10 and 100 paired stores long-polling a store that never has
// jobs, with printers on the spooler that no job of ours waits in (the job
// follower must then ask the spooler nothing). The store is devstore in its
// own process, so the CPU time, resident memory and thread count read from
// this process are the agent's alone.
//
//   CB_BENCH_IDLE_SECS=60 (default) sets the measured time per round; a smoke
//   run uses a few seconds.
//   CB_BENCH_IDLE_PRINTERS=10 (default) sets the number of printers.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/state/state.hpp"
#include "app/stores/supervisor.hpp"
#include "bench/common/summary.hpp"
#include "build_info.hpp"
#include "core/credentials.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"

// Measures what the agent costs while nothing is printed. One store process is started with 100
// device tokens and serves three rounds, in which a fresh runtime and App in this process pair
// with 1, 10 and then 100 of those devices. Each round waits for its shops to come online, samples
// CPU, memory and threads over a quiet interval, then stops its workers before the runtime. The
// rounds share the spooler, the store and this process, and the closing summary compares the last
// round with the first.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// User plus system time of this process since it started, over all its threads. With 1.25 s user
// and 0.5 s system, the whole seconds give 1 and the microseconds 0.75, so 1.75. The total is
// cumulative, so callers take the difference of two readings.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Both sides derive the token from the index: the store's command line and the agent's credentials
// must agree on it for a pairing to be accepted.
std::string token_of(int i) { return "cbd_idle_" + std::to_string(i); }

}  // namespace

int main() {
  const int secs = std::getenv("CB_BENCH_IDLE_SECS") ? std::atoi(std::getenv("CB_BENCH_IDLE_SECS")) : 60;
  const int printers = std::getenv("CB_BENCH_IDLE_PRINTERS") ? std::atoi(std::getenv("CB_BENCH_IDLE_PRINTERS")) : 10;
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Idle");
  // Starts at 2 because "Idle" is already there: 10 printers means "Idle" plus "Idle_2" to
  // "Idle_10".
  for (int p = 2; p <= printers; ++p) spooler.add_raw_queue("Idle_" + std::to_string(p));
  test_support::TempDir dir;
  const auto url_file = dir / "url";

  std::vector<std::string> args{CB_DEVSTORE, "--port", "0",          "--quiet",
                                "--threads", "160",    "--url-file", url_file.string()};
  // Registers as many devices as the largest round needs, so one store process serves all rounds.
  for (int i = 0; i < 100; ++i) {
    args.push_back("--token");
    args.push_back(token_of(i));
    args.push_back("--device-id");
    args.push_back("idle-" + std::to_string(i));
  }
  // Taken only after args is complete: the pointers lead into its strings, and a later push_back
  // could move them. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t store = 0;
  if (posix_spawn(&store, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 1;
  std::string base;
  // The store reports its address through the file once it is up; this looks for it for about 5 s
  // (500 x 10 ms).
  for (int i = 0; i < 500 && base.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream(url_file) >> base;
  }
  if (base.empty()) return 1;

  std::printf("\n### Idle stores: %d s per round, %d printers, store in another process\n\n", secs,
              std::max(printers, 1));
  std::printf("| stores | CPU s | CPU %% | RSS MB | threads |\n|---|---|---|---|---|\n");
  struct Round {
    int stores;
    double cpu;
    double rss_mb;
    long threads;
  };
  std::vector<Round> rounds;
  for (int stores : {1, 10, 100}) {
    agent_core::Runtime runtime;
    test_support::QuietShell shell;
    agent_core::MemoryCredentialStore credentials;
    agent_core::Config config;
    for (int i = 0; i < stores; ++i) {
      const std::string id = "idle-" + std::to_string(i);
      config.pairings.push_back(
          agent_core::Pairing{base, id, "idle" + std::to_string(i) + ".myshopify.com", "Idle", std::nullopt});
      (void)credentials.set(agent_core::build::app_id, id, token_of(i));
    }
    agent_app::App app{
        agent_app::AppState("/nonexistent/config.json", std::string(agent_core::build::app_id), std::move(config)),
        runtime,
        shell,
        credentials,
        [] { return std::make_shared<const agent_core::CupsBackend>(); },
        {}};
    agent_app::start_all_workers(app);
    // Measured only once every store is online: with many stores the first
    // printer reports take a while, and counting them would measure the
    // start, not the idle agent.
    const auto all_online = [&app] {
      // A shop without a connection state yet counts as not online.
      const agent_app::UiState ui = agent_app::snapshot(app);
      return std::ranges::all_of(ui.shops, [](const agent_app::ShopSummary& s) {
        return s.conn && s.conn->kind == agent_core::ConnState::Kind::Online;
      });
    };
    const auto online_by = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!all_online() && std::chrono::steady_clock::now() < online_by) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(2s);  // reports done, every poll held
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    // Subtracting the first reading removes start-up and earlier rounds. 0.3 s of CPU over 60 s
    // prints as 0.50 %, where 100 % is one full core.
    const double cpu = cpu_seconds() - cpu0;
    const long rss_kb = test_support::proc_status("VmRSS");
    const long threads = test_support::proc_status("Threads");
    std::printf("| %d | %.3f | %.2f | %.1f | %ld |\n", stores, cpu, 100.0 * cpu / secs,
                static_cast<double>(rss_kb) / 1024.0, threads);
    std::fflush(stdout);
    rounds.push_back({stores, cpu, static_cast<double>(rss_kb) / 1024.0, threads});

    // Workers are stopped and waited for while the runtime still runs, since their tasks need it
    // to finish.
    for (int i = 0; i < stores; ++i) agent_app::stop_worker(app, "idle-" + std::to_string(i));
    for (const auto& t : app.state.with_runtime([](agent_app::RuntimeState& rt) { return rt.retired_workers; })) {
      t.wait_blocking(10s);
    }
    std::this_thread::sleep_for(100ms);
    runtime.stop();
  }
  std::printf(
      "\n(threads: every thread of this process, the runtime's io and blocking threads included;\n"
      "the count must not grow with the number of stores)\n");
  const Round& one = rounds.front();
  const Round& most = rounds.back();
  const std::string what = bench::fmt("idle %d s, %d stores", secs, most.stores);
  bench::summary_row(what + ": threads", std::to_string(most.threads), bench::fmt("%ld (1 store)", one.threads),
                     bench::fmt("%.2f", static_cast<double>(most.threads) / static_cast<double>(one.threads)),
                     "no growth (1.00)");
  // The floor of 1 ms keeps a nearly zero one-store figure from blowing up the ratio: 0.050 s
  // against 0.0002 s gives 50.0, not 250.0.
  bench::summary_row(what + ": CPU", bench::fmt("%.3f s", most.cpu), bench::fmt("%.3f s (1 store)", one.cpu),
                     bench::fmt("%.1f", most.cpu / std::max(one.cpu, 1e-3)), "");
  bench::summary_row(what + ": RSS", bench::fmt("%.1f MB", most.rss_mb), bench::fmt("%.1f MB (1 store)", one.rss_mb),
                     bench::fmt("%.2f", most.rss_mb / one.rss_mb), "");
  // waitpid reaps the store, so it has exited before the benchmark returns.
  kill(store, SIGTERM);
  waitpid(store, nullptr, 0);
  return 0;
}
