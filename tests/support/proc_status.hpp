#pragma once

// One numeric field of /proc/<pid>/status ("VmRSS", "Threads", ...), or -1
// when the process or the field is not there. pid 0 means this process.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace test_support {

inline long proc_status(const std::string& field, pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  const std::string key = field + ":";
  std::string word;
  long value = 0;
  while (in >> word) {
    if (word == key) {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

}  // namespace test_support
