/*
 * Checks the delays that Backoff hands out: the doubling, the cap, the reset and odd settings.
 */
#include "core/backoff.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace {

using agent_core::Backoff;
using ms = std::chrono::milliseconds;

std::vector<long> delays(Backoff& b, int n) {
  std::vector<long> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<long>(b.next().count()));
  return out;
}

// The seventh delay would be 64000, so the cap of 60000 takes over.
TEST(Backoff, DoublesFromOneUnitUpToTheCapAndStaysThere) {
  Backoff b(ms(1000), ms(60000));
  EXPECT_EQ(delays(b, 9), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
}

TEST(Backoff, ResetStartsOverAtOneUnit) {
  Backoff b(ms(10), ms(1000));
  EXPECT_TRUE(b.at_start());
  // Each failure doubles the delay without reading it: 10, 20, 40.
  b.fail();
  b.fail();
  EXPECT_FALSE(b.at_start());
  EXPECT_EQ(b.current(), ms(40));
  b.reset();
  EXPECT_TRUE(b.at_start());
  EXPECT_EQ(b.next(), ms(10));
}

// A unit above the cap wins, 500 over 100; zero becomes 1 ms.
TEST(Backoff, ACapBelowTheUnitAndAZeroUnitStillGiveAPositiveDelay) {
  Backoff below(ms(500), ms(100));
  EXPECT_EQ(delays(below, 3), (std::vector<long>{500, 500, 500}));
  Backoff zero(ms(0), ms(0));
  EXPECT_EQ(zero.next(), ms(1));
}

}  // namespace
