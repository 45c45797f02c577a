// The in-process version-1 UUID generator: format, time, uniqueness under
// concurrent use.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/uuid.h"

namespace ferrow::utils {
namespace {

// Gives the current time in the unit of version-1 UUIDs, 100 ns steps from the start of the
// Gregorian calendar: nanoseconds since the Unix epoch divided by 100, plus the distance between
// the two epochs. One second is 10,000,000 ticks.
int64_t TicksNow() {
  constexpr int64_t kGregorianOffset = 0x01B21DD213814000LL;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100 + kGregorianOffset;
}

TEST(GenerateUUID, CarriesTheCurrentTimeAndOneNodeAndClockSequencePerProcess) {
  const int64_t before = TicksNow();
  const std::string a = GenerateUUID();
  const std::string b = GenerateUUID();
  const int64_t after = TicksNow();
  const int64_t ta = UUIDTimestamp(a);
  const int64_t tb = UUIDTimestamp(b);
  ASSERT_GE(ta, 0) << a;
  EXPECT_GE(ta, before - 10);  // clock read granularity
  EXPECT_LE(ta, after + 10);
  // Two calls may fall within one clock reading, yet the second timestamp must still be larger.
  EXPECT_GT(tb, ta);
  // Clock sequence and node (the last 17 characters) do not change.
  EXPECT_EQ(a.substr(19), b.substr(19));
  // -1 marks text that has no version-1 timestamp, whether malformed or of another version.
  EXPECT_EQ(UUIDTimestamp("not-a-uuid"), -1);
  EXPECT_EQ(UUIDTimestamp("6ba7b810-9dad-41d1-80b4-00c04fd430c8"), -1);  // version 4
}

TEST(GenerateUUID, IsUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `made` has its full size before the threads start and each thread fills its own element, so
    // no lock is needed. `t` is captured by value because the loop goes on changing it.
    threads.emplace_back([&made, t] {
      made[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) made[t].push_back(GenerateUUID());
    });
  }
  for (auto& th : threads) th.join();
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (const auto& v : made) {
    // Order is required within a thread but not between threads, so the mark restarts for each
    // list. An unreadable id would give -1 and fail the comparison too.
    int64_t last = -1;
    for (const auto& id : v) {
      ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
      const int64_t ts = UUIDTimestamp(id);
      ASSERT_GT(ts, last) << "time went back within one thread: " << id;
      last = ts;
    }
  }
  EXPECT_TRUE(std::regex_match(made[0][0], canonical)) << made[0][0];
}

TEST(GenerateUUIDTo, WritesExactlyThirtySixCharacters) {
  char buf[40];
  std::fill(std::begin(buf), std::end(buf), '*');
  GenerateUUIDTo(buf);
  // The untouched star shows that no terminating null is written, which is why the string below is
  // built with an explicit length.
  EXPECT_EQ(buf[36], '*');
  EXPECT_GE(UUIDTimestamp(std::string(buf, 36)), 0);
}

}  // namespace
}  // namespace ferrow::utils
