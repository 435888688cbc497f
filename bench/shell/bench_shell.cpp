// Memory, threads and start-up time of the desktop program with one paired
// store, in three modes measured in the same run:
//   hidden        started with --hidden, as at sign-in (the web engine is not loaded)
//   hidden+web    the same, but made to create its web content at start
//                 (CRATEBLOSSOM_EAGER_WEB_CONTENT=1), as if the window code were
//                 linked in and initialised eagerly
//   shown         started without arguments: window and page shown
// For each: the time from launch to the first jobs poll reaching the store,
// then, after the idle period, the program's RSS and thread count and the RSS
// of its Chromium helper processes. Prints a Markdown table.
//
//   tests/shell/xvfb-env build/release/bench/shell/bench_shell [--seconds N]
//
// The target for a hidden start is at most 40 MB RSS.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/summary.hpp"
#include "core/config.hpp"
#include "tests/shell/desktop_harness.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/proc_status.hpp"

namespace {

using namespace shell_test;
using namespace std::chrono_literals;

struct Row {
  std::string mode;
  double first_poll_ms = -1;
  double rss_mb = 0;
  long threads = 0;
  std::size_t helpers = 0;
  double helpers_rss_mb = 0;
};

Row measure(const std::string& mode, std::vector<std::string> args, std::vector<std::string> env, int seconds) {
  test_support::JobStore store;
  const std::string token = "cbd_bench_shell";
  store.add_device(token, "dev-bench");
  AgentWorld world;
  agent_core::Config config;
  config.pairings.push_back(
      agent_core::Pairing{store.sim().base_url(), "dev-bench", "bench.myshopify.com", "Bench", token});
  if (!config.save(world.config_file())) std::abort();

  Row row{mode};
  const auto launched = std::chrono::steady_clock::now();
  auto agent = world.launch(std::move(args), std::move(env));
  if (store.wait_for_polls(1, 30s)) {
    row.first_poll_ms = std::chrono::duration<double, std::milli>(store.polls().at(0).received - launched).count();
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  row.rss_mb = static_cast<double>(test_support::proc_status("VmRSS", agent.pid())) / 1024.0;
  row.threads = test_support::proc_status("Threads", agent.pid());
  for (pid_t child : children_named(agent.pid(), "QtWebEngine")) {
    ++row.helpers;
    row.helpers_rss_mb += static_cast<double>(test_support::proc_status("VmRSS", child)) / 1024.0;
  }
  if (!agent.running()) std::fprintf(stderr, "%s: the agent ended early:\n%s\n", mode.c_str(), agent.log().c_str());
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "run under tests/shell/xvfb-env\n");
    return 2;
  }
  std::vector<Row> rows;
  rows.push_back(measure("hidden", {"--hidden"}, {}, seconds));
  rows.push_back(measure("hidden+web", {"--hidden"}, {"CRATEBLOSSOM_EAGER_WEB_CONTENT=1"}, seconds));
  rows.push_back(measure("shown", {}, {}, seconds));

  std::printf("Idle %d s with one paired store (RSS of the program; helpers = QtWebEngineProcess children)\n\n",
              seconds);
  std::printf("| mode | launch to first poll | RSS | threads | helpers | helpers RSS |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %.0f ms | %.1f MB | %ld | %zu | %.1f MB |\n", r.mode.c_str(), r.first_poll_ms, r.rss_mb,
                r.threads, r.helpers, r.helpers_rss_mb);
  }
  const bool ok = rows[0].rss_mb > 0 && rows[0].rss_mb <= 40.0 && rows[0].helpers == 0;
  std::printf("\nhidden start: %s (target at most 40 MB and no helper process)\n",
              ok ? "within target" : "OVER TARGET");
  bench::summary_row(bench::fmt("desktop hidden idle %d s: RSS", seconds), bench::fmt("%.1f MB", rows[0].rss_mb),
                     bench::fmt("%.1f MB (web engine eager)", rows[1].rss_mb),
                     bench::fmt("%.2f", rows[0].rss_mb / rows[1].rss_mb), "<= 40 MB, no helper process");
  bench::summary_row("desktop hidden: launch to first poll", bench::fmt("%.0f ms", rows[0].first_poll_ms),
                     bench::fmt("%.0f ms (web engine eager)", rows[1].first_poll_ms),
                     bench::fmt("%.2f", rows[0].first_poll_ms / rows[1].first_poll_ms), "");
  return ok ? 0 : 1;
}
