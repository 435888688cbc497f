// Cost of one hand-over against the plain tool: 200 sequential 2 KB raw
// label jobs handed over in two phases (Create-Job, the journal's hand-over
// record synced to the disk, Send-Document, the outcome record) against one
// private queue, and the same 200 jobs from a shell loop of `lp -s -o raw`,
// in one run against the same spooler. The two are interleaved in blocks so
// that spooler warm-up and the growing job count weigh on both alike.
// Reports each hand-over's own time, p50 and p99. Target: ours / shell <= 0.85.
//
//   bench_print [jobs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/summary.hpp"
#include "core/jobs/journal.hpp"
#include "core/jobs/print.hpp"
#include "core/process.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. No
// samples gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank: with 200 samples p50 is 99.5 + 0.5, index 100, and p99 is 197.01 +
  // 0.5, cut to index 197.
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int block = 50;

  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Bench_Label");
  test_support::TempDir state;
  auto journal = agent_core::JobJournal::open(state / "journal",
                                              agent_core::StoreIdentity{"https://bench.test", "bench", "bench-device"});

  // Built to exactly 2048 bytes: the 4-byte opening, 41 copies of the 49-byte line (2013 bytes so
  // far), 31 spaces up to 2044, then the 4-byte ending.
  std::vector<std::uint8_t> label;
  const std::string zpl_line = "^FO50,50^A0N,40,40^FDCrateblossom bench label^FS\n";
  label.insert(label.end(), {'^', 'X', 'A', '\n'});
  while (label.size() + zpl_line.size() + 4 <= 2048) label.insert(label.end(), zpl_line.begin(), zpl_line.end());
  while (label.size() < 2044) label.push_back(' ');
  label.insert(label.end(), {'^', 'X', 'Z', '\n'});

  const std::string label_file = (spooler.root() / "label.zpl").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before any `lp` reads it.
  std::ofstream(label_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(label.data()), static_cast<std::streamsize>(label.size()));

  const agent_core::PrintRequest request{"Crateblossom Bench label", "Bench_Label", 1};
  const agent_core::SpoolerTimings timings;

  double ours = 0;
  double shell = 0;
  int failures = 0;
  std::vector<double> hand_over_ms;
  int next_id = 0;
  // The last block may be short: 120 jobs run as 50, 50 and 20, with the same count going to each
  // path.
  for (int done = 0; done < jobs; done += block) {
    const int n = std::min(block, jobs - done);

    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string id = "bench-" + std::to_string(next_id++);
      // Captures `id` by reference, so the hook must not be called after this iteration ends.
      const agent_core::HandOverHook hook = [&](const agent_core::CreatedJob& job) {
        return journal->begin_hand_over(id, job);
      };
      // Each sample covers the hand-over and the outcome record, but not building the id and the
      // hook; the block total in `ours` includes those too.
      const auto t = Clock::now();
      const auto result = agent_core::hand_over_blocking(label, "application/vnd.cups-raw", request, hook, timings);
      if (!std::holds_alternative<agent_core::HandedOver>(result)) ++failures;
      journal->record(id, agent_core::JobOutcome{});
      hand_over_ms.push_back(seconds_since(t) * 1000);
    }
    ours += seconds_since(start);

    agent_core::SpawnOptions loop;
    // The second "sh" becomes `$0` and the file path `$1`, so the path needs no quoting inside the
    // script. The first `lp` that fails ends the block's loop with status 1.
    loop.argv = {"sh", "-c",
                 "i=0; while [ $i -lt " + std::to_string(n) +
                     " ]; do lp -s -t 'Bench label' -d Bench_Label -o raw < \"$1\" || exit 1; "
                     "i=$((i+1)); done",
                 "sh", label_file};
    loop.stdout_mode = agent_core::StreamMode::Inherit;
    loop.stderr_mode = agent_core::StreamMode::Inherit;
    start = Clock::now();
    auto run = agent_core::run_process(loop);
    shell += seconds_since(start);
    // A block counts as one failure at most, whether the shell could not be run, left no status or
    // exited with an error.
    if (!run || !run->status || !run->status->success()) ++failures;
  }

  // Both paths print to this one queue, so 200 jobs means waiting for 400. Both totals are already
  // taken, so the wait adds to neither.
  spooler.wait_for_jobs("Bench_Label", static_cast<std::size_t>(2 * jobs), std::chrono::minutes(5));

  const double ratio = ours / shell;
  std::printf("| path | jobs | total s | ms per job |\n");
  std::printf("|---|---:|---:|---:|\n");
  std::printf("| two-phase hand-over over IPP, record synced | %d | %.3f | %.2f |\n", jobs, ours, 1000.0 * ours / jobs);
  std::printf("| shell loop of lp | %d | %.3f | %.2f |\n", jobs, shell, 1000.0 * shell / jobs);
  std::printf("\nratio ours/shell: %.3f (target <= 0.85)%s\n", ratio, failures ? "  -- SOME JOBS FAILED" : "");
  std::printf("hand-over p50 / p99: %.2f / %.2f ms\n", percentile(hand_over_ms, 0.5), percentile(hand_over_ms, 0.99));
  bench::summary_row("print: " + std::to_string(jobs) + " raw jobs, two-phase hand-over vs shell loop of lp",
                     bench::fmt("%.2f s", ours), bench::fmt("%.2f s", shell), bench::fmt("%.3f", ratio), "<= 0.85");
  bench::summary_row("print: one hand-over (Create-Job, record synced, Send-Document, outcome), p50 / p99",
                     bench::fmt("%.2f / %.2f ms", percentile(hand_over_ms, 0.5), percentile(hand_over_ms, 0.99)), "",
                     "", "");
  // Only failed jobs change the exit status; a ratio above the target is printed but still exits
  // with 0.
  return failures ? 1 : 0;
}
