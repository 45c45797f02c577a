/*
 * Converts an atomic integer and an atomic time to and from JSON. A time is held as nanoseconds
 * since 1970, with kZero marking the zero time of year 1, which lies outside that range. Format
 * and AppendJSON share appendTime, while UnmarshalJSON goes through Parse. A value is stored only
 * after its input was accepted, so a failed unmarshal leaves the old one in place.
 */
#include "offset/heapoffset/marshalable.h"

#include <climits>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ferrow::heapoffset {

using json = nlohmann::json;

void MarshalableAtomicInt64::AppendJSON(std::string& out) const {
  fmt::format_int f(Load());
  out.append(f.data(), f.size());
}

Status MarshalableAtomicInt64::UnmarshalJSON(const json& j) {
  // Refuses floating-point numbers too, even one with a whole value such as 1.0.
  if (!j.is_number_integer()) return Errorf("json: cannot unmarshal {} into Go value of type int64", j.type_name());
  Store(j.get<int64_t>());
  return OkStatus();
}

MarshalableAtomicTime::TimePoint MarshalableAtomicTime::Load() const {
  int64_t ns = ns_.load();
  // The marker is not a real instant, so it becomes the earliest time point.
  if (ns == kZero) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

void MarshalableAtomicTime::Store(TimePoint t) {
  ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

namespace {

// Collects digits from the last to the first and then emits them in reverse, padded with zeros: 7
// with width 2 gives 07. A longer number is not cut. v must not be negative.
void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

void appendTime(std::string& out, int64_t unix_nano) {
  if (unix_nano == MarshalableAtomicTime::kZero) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  int64_t sec = unix_nano / 1000000000;
  int64_t frac = unix_nano % 1000000000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 ns, sec 0
  // and frac -1 become -1 and 999999999, which prints as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  gmtime_r(&t, &tm);
  appendDigits(out, tm.tm_year + 1900, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
  if (frac != 0) {
    int width = 9;
    // Drops trailing zeros while width keeps the leading ones: 5000000 ns shrinks to 5 with width
    // 3 and prints as .005.
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, frac, width);
  }
  out += 'Z';
}

}  // namespace

std::string MarshalableAtomicTime::Format(int64_t unix_nano) {
  std::string out;
  appendTime(out, unix_nano);
  return out;
}

Result<int64_t> MarshalableAtomicTime::Parse(std::string_view text) {
  auto bad = [&] { return Errorf("parsing time \"{}\" as RFC 3339 failed", text); };
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, s;
  // The size check must come before the direct indexing; the shortest accepted form, with a Z and
  // no fraction, has 20 characters.
  if (!digits(0, 4, &Y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, &M) || text[7] != '-' ||
      !digits(8, 2, &D) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, &h) || text[13] != ':' ||
      !digits(14, 2, &m) || text[16] != ':' || !digits(17, 2, &s)) {
    return bad();
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, as they are below a nanosecond.
      if (n < 9) frac = frac * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: .5 is read as 5 and multiplied by ten eight times,
    // giving 500000000.
    for (size_t k = n; k < 9; ++k) frac *= 10;
  }
  int64_t offset_sec = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, &om)) {
      return bad();
    }
    // Subtracted from the local time below: 12:00 at +02:00 gives 7200 seconds and so 10:00 UTC.
    offset_sec = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && s == 0 && frac == 0 && offset_sec == 0) return kZero;
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever the time zone of the process.
  int64_t sec = static_cast<int64_t>(timegm(&tm)) - offset_sec;
  // Outside the range of nanoseconds since 1970 in 64 bits: keep the zero time.
  if (sec <= INT64_MIN / 1000000000 + 1 || sec >= INT64_MAX / 1000000000 - 1) return kZero;
  // The bounds above leave a margin of a second at both ends, so neither the product nor the added
  // fraction can overflow.
  return sec * 1000000000 + frac;
}

void MarshalableAtomicTime::AppendJSON(std::string& out) const {
  out += '"';
  appendTime(out, ns_.load());
  out += '"';
}

Status MarshalableAtomicTime::UnmarshalJSON(const json& j) {
  if (!j.is_string()) return Errorf("json: cannot unmarshal {} into Go value of type time.Time", j.type_name());
  auto ns = Parse(j.get_ref<const std::string&>());
  if (!ns) return ns.error();
  ns_.store(*ns);
  return OkStatus();
}

}  // namespace ferrow::heapoffset
