#pragma once

// Benchmark sizes from the environment.

#include <cstdio>
#include <cstdlib>

namespace bench {

// The whole number in the environment variable `name`, or `fallback` when it
// is unset or empty. Anything else ends the program with status 2.
inline long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0) {
    std::fprintf(stderr, "%s must be a whole number, not '%s'\n", name, v);
    std::exit(2);
  }
  return n;
}

}  // namespace bench
