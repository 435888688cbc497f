#pragma once

// The property check of the fuzz targets. A failed check prints what broke and
// aborts, which libFuzzer reports as a crash (saving the input) and the replay
// program reports as a failed test.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)

namespace fuzz {

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits fuzz input in two at the first newline, so one input can carry two
// texts (a base and a URL, two versions). Without a newline the second is empty.
inline std::pair<std::string_view, std::string_view> split_two(std::string_view in) {
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

}  // namespace fuzz
