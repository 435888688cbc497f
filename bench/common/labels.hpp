#pragma once

// What the print benchmarks feed the spooler, and the baseline they compare
// the agent with: the same documents printed by bare `lp` in shell loops.

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

namespace bench {

// A raw ZPL label of exactly 2 KB, numbered so that every job differs.
inline std::string label_document(int i) {
  std::string d = "^XA^FO20,20^A0N,30,30^FDLabel " + std::to_string(i) + "^FS";
  while (d.size() < 2048 - 4) d += "^FO20,60^GB700,2,2^FS";
  d.resize(2048 - 4);
  return d + "^XZ\n";
}

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Prints the files `dir`/doc-0 .. doc-(n-1) on `queue` with `parallel` shell
// loops of bare lp (raw, silent), the files split between them. The wall
// time in seconds, or a negative value when an lp failed.
inline double bare_lp_loops(const std::string& dir, int n, int parallel, const std::string& queue,
                            const std::string& title) {
  std::ostringstream script;
  for (int p = 0; p < parallel; ++p) {
    script << "(for i in $(seq " << p << " " << parallel << " " << n - 1 << "); do lp -s -o raw -d " << queue
           << " -t \"" << title << " $i\" " << dir << "/doc-$i || exit 1; done) & ";
  }
  script << "wait";
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(("/bin/bash -c '" + script.str() + "'").c_str()) != 0) return -1;
  return seconds(std::chrono::steady_clock::now() - t0);
}

}  // namespace bench
