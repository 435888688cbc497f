// A saver killed at any moment must leave either the previous file or the new
// one, never a cut or empty file that would load as "no stores".

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "tests/support/temp_dir.hpp"

using namespace agent_core;
using Clock = std::chrono::steady_clock;

namespace {

Config make_config(int stores, std::size_t name_len, const std::string& tag) {
  Config c;
  for (int i = 0; i < stores; ++i) {
    c.upsert(Pairing{.api_base = "https://" + tag + ".example",
                     .device_id = tag + "-dev-" + std::to_string(i),
                     .shop = tag + std::to_string(i) + ".myshopify.com",
                     .device_name = std::string(name_len, static_cast<char>('a' + i % 26)),
                     .token = i % 2 == 0 ? std::optional<std::string>("cbd_" + tag) : std::nullopt});
  }
  return c;
}

int rounds() {
  if (const char* env = std::getenv("CB_CRASH_ROUNDS")) {
    const int n = std::atoi(env);
    if (n > 0) return n;
  }
  return 200;
}

TEST(ConfigCrashSafety, KilledSaverLeavesTheOldOrTheNewStoreList) {
  test_support::TempDir dir;
  const auto path = dir / "app" / "config.json";
  // Different sizes, so a cut or mixed write cannot look like either one.
  const Config small = make_config(2, 16, "small");
  const Config large = make_config(30, 1500, "large");
  ASSERT_TRUE(small.save(path));

  // Kill within a few save durations of the start, so some kills land before
  // the first save completes and others in the middle of later ones. The cap
  // only keeps a pathologically slow disk from stretching the test; it must
  // stay above a save's duration under a sanitizer (about 70 ms with TSan),
  // or no kill would ever land after a completed save.
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(large.save(path));
  const auto per_save = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0) / 5;
  const auto max_delay = std::clamp(per_save * 4, std::chrono::microseconds(200), std::chrono::microseconds(500000));
  ASSERT_TRUE(small.save(path));

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<long> delay_us(0, max_delay.count());
  int saw_small = 0, saw_large = 0;
  const int n = rounds();
  for (int round = 0; round < n; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned k = 0;; ++k) {
        if (!(k % 2 == 0 ? large : small).save(path)) ::_exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: a save failed";

    const Config got = Config::load(path);
    if (got == small) {
      ++saw_small;
    } else if (got == large) {
      ++saw_large;
    } else {
      FAIL() << "round " << round << ": the file is neither store list (" << got.pairings.size() << " stores)";
    }
  }
  // Both outcomes must occur, or the kills never met a save in progress.
  EXPECT_GT(saw_small, 0);
  EXPECT_GT(saw_large, 0);
  std::cout << n << " kills: " << saw_small << " left the small list, " << saw_large << " the large one; "
            << "one save takes about " << per_save.count() << " us\n";
}

}  // namespace
