// Holds many long polls open at once through one HttpClient on the 2-thread
// runtime and reports:
//   - the process's peak thread count (it must not grow with the requests),
//   - RSS growth per open request,
//   - the delay from the simulator's answer to the awaiting coroutine resuming.
//
// The simulator runs in a child process, forked before any thread exists, so
// its per-connection threads do not count against the client.
//
// Usage: bench_http_longpoll [requests=200] [hold_seconds=5]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/summary.hpp"
#include "core/http.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/store_sim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long threads() { return test_support::proc_status("Threads"); }
long rss_kib() { return test_support::proc_status("VmRSS"); }

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void run_simulator(int port_fd, std::size_t requests, std::chrono::seconds hold) {
  test_support::SimOptions options;
  // Each held request occupies a simulator thread for the whole hold, so the pool must exceed the
  // request count: 200 requests give 216 threads.
  options.threads = requests + 16;
  test_support::StoreSim sim(options);
  sim.route("GET", "/companion/agent/jobs.json", [hold](test_support::SimExchange& ex) {
    // The hold comes first and the time stamp after it, so the measured delay leaves out the
    // waiting.
    ex.hold(hold);
    // steady_clock is CLOCK_MONOTONIC, shared by both processes.
    return test_support::SimReply::json(200, std::to_string(now_ns()));
  });
  // The port is sent only once the route is registered, so its arrival also tells the parent that
  // requests can be served.
  std::uint16_t port = sim.port();
  if (write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
  close(port_fd);
  // A handled signal makes pause return, hence the loop. The child stays here until the parent's
  // SIGTERM ends it.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  std::chrono::seconds hold(argc > 2 ? std::atoi(argv[2]) : 5);

  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(fds[0]);
    run_simulator(fds[1], requests, hold);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read below
  // return end of file instead of blocking forever.
  close(fds[1]);
  std::uint16_t port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "simulator did not start\n");
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 1;
  }
  close(fds[0]);
  std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/companion/agent/jobs.json?wait=" + std::to_string(hold.count());

  long threads_before_runtime = threads();
  agent_core::Runtime rt;
  auto client = agent_core::HttpClient::create(rt.io());
  if (!client) return 1;

  // Warm up: one exchange so lazy initialisation (curl, TLS tables, services)
  // does not count as per-request cost.
  {
    agent_core::HttpRequest req;
    req.url = url;
    auto warm = rt.spawn(client->send(req));
    // The simulator holds this request too, so warming up takes about one full hold: 5 s by
    // default, with 35 s as the limit.
    warm.wait_blocking(hold + 30s);
  }
  // Both idle figures are taken after the warm-up. The exit status compares the thread peak with
  // this count exactly.
  long threads_idle = threads();
  long rss_idle = rss_kib();

  std::mutex mutex;
  std::vector<double> resume_us;
  std::atomic<std::size_t> failures{0};
  std::vector<agent_core::Task<void>> tasks;
  for (std::size_t i = 0; i < requests; ++i) {
    // The lambda captures nothing on purpose: parameters live in the coroutine frame, whereas
    // captures would die with the temporary closure at the end of this statement. Client and URL
    // are passed by value, while the mutex, results and counter are references to main's locals.
    tasks.push_back(rt.spawn([](agent_core::HttpClient c, std::string u, std::mutex& m, std::vector<double>& out,
                                std::atomic<std::size_t>& failed) -> boost::asio::awaitable<void> {
      // A named request: GCC 12 mishandles braced temporaries inside co_await.
      agent_core::HttpRequest req;
      req.url = u;
      auto r = co_await c.send(req);
      // Read before the checks and the lock, so that contention between resuming coroutines does
      // not inflate the delay.
      long long resumed = now_ns();
      if (!r || r->status != 200) {
        failed++;
        co_return;
      }
      // The body is the simulator's nanosecond stamp. Answered at 5000000000 and resumed at
      // 5000250000 gives 250.0 us.
      long long answered = std::atoll(r->body.c_str());
      std::lock_guard lk(m);
      out.push_back(static_cast<double>(resumed - answered) / 1000.0);
    }(*client, url, mutex, resume_us, failures)));
  }

  long peak_threads = threads();
  long rss_held = 0;
  auto start = Clock::now();
  // Samples mid-hold, while the polls should still be open. The division is in whole seconds, so a
  // 5 s hold samples after 2 s.
  auto sample_rss_at = start + hold / 2;
  bool done = false;
  while (!done) {
    std::this_thread::sleep_for(50ms);
    peak_threads = std::max(peak_threads, threads());
    // Zero means not sampled yet, so memory is read once, on the first pass at or past the
    // sampling time.
    if (rss_held == 0 && Clock::now() >= sample_rss_at) rss_held = rss_kib();
    done = std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.finished(); });
    // Gives up 60 s after the hold should have ended, 65 s in by default, so a stuck request
    // cannot keep the benchmark running.
    if (Clock::now() - start > hold + 60s) break;
  }

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);

  std::sort(resume_us.begin(), resume_us.end());
  // Needs the sorted vector and rounds the rank down. With 200 samples, p50 takes index 99 (from
  // 99.5) and p99 index 197 (from 197.01). No samples give 0.
  auto pct = [&](double p) {
    if (resume_us.empty()) return 0.0;
    auto idx = static_cast<std::size_t>(p * static_cast<double>(resume_us.size() - 1));
    return resume_us[idx];
  };

  std::printf("## HTTP long polls: %zu held for %llds each on the 2-thread runtime\n\n", requests,
              static_cast<long long>(hold.count()));
  std::printf("| Measure | Value |\n|---|---|\n");
  std::printf("| Threads before the runtime | %ld |\n", threads_before_runtime);
  std::printf("| Threads with the runtime idle | %ld |\n", threads_idle);
  std::printf("| Peak threads with all requests open | %ld |\n", peak_threads);
  std::printf("| RSS idle | %ld KiB |\n", rss_idle);
  std::printf("| RSS with all requests open | %ld KiB |\n", rss_held);
  std::printf("| RSS growth per open request | %.1f KiB |\n",
              requests ? static_cast<double>(rss_held - rss_idle) / static_cast<double>(requests) : 0.0);
  std::printf("| Answers received | %zu (failed %zu) |\n", resume_us.size(), failures.load());
  std::printf("| Answer to coroutine resume, p50 | %.0f us |\n", pct(0.50));
  std::printf("| Answer to coroutine resume, p99 | %.0f us |\n", pct(0.99));
  std::printf("| Answer to coroutine resume, max | %.0f us |\n", resume_us.empty() ? 0.0 : resume_us.back());
  const std::string what = std::to_string(requests) + " held long polls";
  // The ratio is peak over idle threads, so 1.00 means that holding the requests added no thread.
  bench::summary_row(what + ": peak threads", std::to_string(peak_threads), std::to_string(threads_idle) + " (idle)",
                     bench::fmt("%.2f", static_cast<double>(peak_threads) / static_cast<double>(threads_idle)),
                     "no growth (1.00)");
  bench::summary_row(
      what + ": RSS growth per open request",
      bench::fmt("%.1f KiB", requests ? static_cast<double>(rss_held - rss_idle) / static_cast<double>(requests) : 0.0),
      "", "", "");
  bench::summary_row(what + ": answer to coroutine resume p50 / p99",
                     bench::fmt("%.0f / %.0f us", pct(0.50), pct(0.99)), "", "", "");
  // Status 2 marks a failed request or any difference from the idle thread count; status 1 is used
  // above for setup that failed.
  return failures.load() == 0 && peak_threads == threads_idle ? 0 : 2;
}
