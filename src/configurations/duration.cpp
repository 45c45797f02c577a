// Duration texts such as "300ms", "1.5h" or "2h45m".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "configurations/ferrow_config.h"
#include "log/format.h"

namespace ferrow::configurations {

namespace {

// Leaves ns untouched when the unit is unknown. The two byte strings are the UTF-8 forms of the
// micro sign and the Greek mu, which look alike.
bool UnitScale(std::string_view unit, int64_t& ns) {
  if (unit == "ns") ns = 1;
  else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") ns = 1000;
  else if (unit == "ms") ns = 1000000;
  else if (unit == "s") ns = 1000000000;
  else if (unit == "m") ns = 60LL * 1000000000;
  else if (unit == "h") ns = 3600LL * 1000000000;
  else return false;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Errorf("time: invalid duration {}", log::Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the only number allowed without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  // A part stays below 2^63 times 3.6e12, about 2^105, so 128-bit sums cannot overflow before the
  // range checks.
  constexpr __int128 kMax = static_cast<__int128>(INT64_MAX) + 1;  // magnitude of INT64_MIN
  __int128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    __int128 whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      whole = whole * 10 + (s[i] - '0');
      if (whole > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    __int128 frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (scale < static_cast<__int128>(1000000000000000000LL)) {  // further digits cannot matter
          frac = frac * 10 + (s[j] - '0');
          scale *= 10;
        }
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Accepts "5.s" and ".5s" but not a lone dot.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, which is how "1h30m" splits into two parts.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Errorf("time: missing unit in duration {}", log::Quote(text));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    int64_t ns = 0;
    if (!UnitScale(unit, ns)) {
      return Errorf("time: unknown unit {} in duration {}", log::Quote(unit), log::Quote(text));
    }
    // For "1.5h", whole is 1, frac 5 and scale 10: 3600e9 + 5 * 3600e9 / 10 gives 5400e9 ns.
    // Fractions of a nanosecond are cut off.
    __int128 part = whole * ns + frac * ns / scale;
    total += part;
    if (total > kMax) return invalid();
  }
  // Only a negative duration may reach the magnitude 2^63.
  if (!neg && total > INT64_MAX) return invalid();
  int64_t value = neg ? static_cast<int64_t>(-total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(value);
}

}  // namespace ferrow::configurations
