// Cost of our lp path against the plain tool: 200 sequential 2 KB raw label
// jobs through run_lp against one private queue, and the same 200 jobs from a
// shell loop of `lp -s -o raw`, in one run against the same spooler. The two
// are interleaved in blocks so that spooler warm-up and the growing job count
// weigh on both alike. Target: ours / shell <= 1.02.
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
#include "core/jobs/print.hpp"
#include "core/process.hpp"
#include "tests/support/cups_spooler.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int block = 50;

  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Bench_Label");

  std::vector<std::uint8_t> label;
  const std::string zpl_line = "^FO50,50^A0N,40,40^FDCrateblossom bench label^FS\n";
  label.insert(label.end(), {'^', 'X', 'A', '\n'});
  while (label.size() + zpl_line.size() + 4 <= 2048) label.insert(label.end(), zpl_line.begin(), zpl_line.end());
  while (label.size() < 2044) label.push_back(' ');
  label.insert(label.end(), {'^', 'X', 'Z', '\n'});

  const std::string label_file = (spooler.root() / "label.zpl").string();
  std::ofstream(label_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(label.data()), static_cast<std::streamsize>(label.size()));

  const agent_core::PrintRequest request{"Bench label", "Bench_Label", 1};
  const std::vector<std::string> raw{"-o", "raw"};

  double ours = 0;
  double shell = 0;
  int failures = 0;
  for (int done = 0; done < jobs; done += block) {
    const int n = std::min(block, jobs - done);

    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!agent_core::run_lp(label, request, raw)) ++failures;
    }
    ours += seconds_since(start);

    agent_core::SpawnOptions loop;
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
    if (!run || !run->status || !run->status->success()) ++failures;
  }

  spooler.wait_for_jobs("Bench_Label", static_cast<std::size_t>(2 * jobs), std::chrono::minutes(5));

  const double ratio = ours / shell;
  std::printf("| path | jobs | total s | ms per job |\n");
  std::printf("|---|---:|---:|---:|\n");
  std::printf("| run_lp | %d | %.3f | %.2f |\n", jobs, ours, 1000.0 * ours / jobs);
  std::printf("| shell loop of lp | %d | %.3f | %.2f |\n", jobs, shell, 1000.0 * shell / jobs);
  std::printf("\nratio ours/shell: %.3f (target <= 1.02)%s\n", ratio, failures ? "  -- SOME JOBS FAILED" : "");
  bench::summary_row("print: " + std::to_string(jobs) + " raw jobs, run_lp vs shell loop of lp",
                     bench::fmt("%.2f s", ours), bench::fmt("%.2f s", shell), bench::fmt("%.3f", ratio), "<= 1.02");
  return failures ? 1 : 0;
}
