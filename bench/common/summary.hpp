#pragma once

// One line per headline figure for bench/run's table. When $CB_BENCH_SUMMARY
// names a file, each call appends a tab-separated row to it:
//   benchmark, our figure, baseline, ratio, target
// Empty fields are shown as "–". The benchmarks print their own detailed
// tables as well; this is only the digest.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline void summary_row(const std::string& benchmark, const std::string& figure, const std::string& baseline,
                        const std::string& ratio, const std::string& target) {
  const char* path = std::getenv("CB_BENCH_SUMMARY");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\t%s\t%s\t%s\t%s\n", benchmark.c_str(), figure.c_str(), baseline.c_str(), ratio.c_str(),
                 target.c_str());
    std::fclose(f);
  }
}

// printf-style formatting for the fields above.
template <class... Args>
std::string fmt(const char* format, Args... args) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

}  // namespace bench
