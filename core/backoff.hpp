#pragma once

// The delay between retries of something that keeps failing: one unit, then
// twice the last delay, never more than the cap (1, 2, 4, ... 60 s with the
// product's values). A success starts it over.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace agent_core {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds unit, std::chrono::milliseconds cap)
      : m_unit(std::max(unit, std::chrono::milliseconds(1))), m_cap(std::max(cap, m_unit)) {}

  // The delay to wait now.
  std::chrono::milliseconds current() const { return std::min(m_unit * m_factor, m_cap); }

  // Whether no failure has been counted since the last reset.
  bool at_start() const { return m_factor == 1; }

  // Counts one more failure: the next delay doubles, up to the cap.
  void fail() {
    if (m_unit * m_factor < m_cap) m_factor *= 2;
  }

  // Returns the delay to wait now and counts the failure.
  std::chrono::milliseconds next() {
    const auto d = current();
    fail();
    return d;
  }

  void reset() { m_factor = 1; }

 private:
  std::chrono::milliseconds m_unit;
  std::chrono::milliseconds m_cap;
  std::int64_t m_factor = 1;
};

}  // namespace agent_core
