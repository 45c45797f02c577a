/*
 * Runs ParseDuration over two tables, one of accepted texts with their exact length and one of
 * refused texts with the full error message.
 */
#include <gtest/gtest.h>

#include "configurations/ferrow_config.h"

namespace ferrow::configurations {
namespace {

using namespace std::chrono_literals;

TEST(ParseDurationTest, AcceptsCombinedUnitsAndFractions) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  // "\xC2\xB5" is the micro sign in UTF-8, so that row equals "1us". A bare "0" needs no unit,
  // unlike "1" in the next test.
  const Case cases[] = {
      {"1m30s", 90s},     {"100ms", 100ms},         {"0", 0s},          {"1.5h", 90min},
      {"2h45m", 165min},  {"-1.5s", -1500ms},       {"+3s", 3s},        {"1us", 1us},
      {"1\xC2\xB5s", 1us}, {"10ns", 10ns},          {".5s", 500ms},     {"1.s", 1s},
      {"1h1m1s1ms", 1h + 1min + 1s + 1ms},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDurationTest, RejectsTextsThatAreNotDurations) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The last row is well formed but too long: 9999999999999 hours are about 3.6e25 nanoseconds,
  // and a signed 64-bit count ends near 9.2e18.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"30", "time: missing unit in duration \"30\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1m30", "time: missing unit in duration \"1m30\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999999h", "time: invalid duration \"9999999999999h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace ferrow::configurations
