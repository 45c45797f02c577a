/*
 * Checks the text helpers of the log against fixed tables: durations as short text, quoting for
 * messages, and escaping for JSON strings. The two escapers treat bad bytes differently: Quote
 * shows them as hex escapes, while AppendJsonEscaped puts a replacement character in their place,
 * because its result must stay valid JSON and UTF-8.
 */
#include "log/format.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace ferrow::log {
namespace {

// From a minute up, lower units stay even when zero (1h gives 1h0m0s); below a second a single
// unit carries the fraction, so 2500us gives 2.5ms. The micro sign is two bytes of UTF-8.
TEST(FormatDuration, RendersLikeTheMessagesExpect) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {100ms, "100ms"},        {30s, "30s"},        {90s, "1m30s"},
      {1h, "1h0m0s"},       {1500ms, "1.5s"},        {2500us, "2.5ms"},   {1us, "1\xC2\xB5s"},
      {999ns, "999ns"},     {3h + 25min + 45s + 500ms, "3h25m45.5s"},     {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Quote, EscapesLikeAQuotedText) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {"\x01", R"("\x01")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(AppendJsonEscaped, EscapesControlCharacters) {
  std::string out;
  AppendJsonEscaped(out, "a\"b\\c\nd\x02");
  EXPECT_EQ(out, R"(a\"b\\c\nd\u0002)");
}

TEST(AppendJsonEscaped, KeepsValidUtf8AndReplacesEveryInvalidByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  // U+FFFD in UTF-8. One is written per bad byte, and reading resumes at the next byte, so the "("
  // after a lone \xC3 survives.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"bad\xFF", "bad" + fffd},
      {"\xC3", fffd},                          // cut short at the end
      {"\xC3(", fffd + "("},                   // a continuation byte missing
      {"\xC0\xAF", fffd + fffd},               // an overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},    // a surrogate
      {"\x80\x80x", fffd + fffd + "x"},         // stray continuation bytes
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace ferrow::log
