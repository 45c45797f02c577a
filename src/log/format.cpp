/*
 * Renders text and durations for log output. Quote and AppendJsonEscaped walk the bytes, copy
 * valid UTF-8 sequences whole and escape the rest as needed, differing in how they show invalid
 * bytes. FormatDuration picks a unit by size and shares one helper for decimal fractions.
 */
#include "log/format.h"

#include <cstdint>
#include <cstdio>

namespace ferrow::log {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  uint32_t min = 0;
  // C0, C1 and anything above F4 never start a valid sequence. ASCII bytes also give 0, so callers
  // handle them before asking.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  // The text ends inside the sequence; checking here keeps the loop below within bounds.
  if (i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0xFF >> 4 = 0x0F.
  uint32_t cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. E0 80 80 decodes to 0,
  // below the minimum of 0x800 for three bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendHex(std::string& out, const char* prefix, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, value);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(text, i);
      if (len == 0) {
        // Only this one byte is consumed, so decoding resumes at the next; a lone 0xFF becomes
        // \xff.
        AppendHex(out, "\\x", c, 2);
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendHex(out, "\\x", c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed, e.g. 1500, 3 -> "1.5".
void AppendFraction(std::string& out, uint64_t v, int prec) {
  const std::string digits = std::to_string(v);
  std::string whole, frac;
  // With more digits than prec there is a whole part. Otherwise zeros are padded in: 5 with prec 3
  // becomes "0" and "005", giving "0.005".
  if (static_cast<int>(digits.size()) > prec) {
    whole = digits.substr(0, digits.size() - prec);
    frac = digits.substr(digits.size() - prec);
  } else {
    whole = "0";
    frac = std::string(prec - digits.size(), '0') + digits;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += whole;
  if (!frac.empty()) out += '.' + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  if (ns < 0) out += '-';
  // Two's complement: the magnitude of INT64_MIN still fits in uint64_t.
  const uint64_t u = ns < 0 ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a non-zero whole part.
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "\xC2\xB5s";  // µs
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // For 3661.5 s, the total of 3661 gives 1 hour, 61 % 60 = 1 minute and 1 second, printed as
  // "1h1m1.5s".
  const uint64_t total_seconds = u / 1000000000ULL;
  const uint64_t frac_ns = u % 1000000000ULL;
  const uint64_t hours = total_seconds / 3600;
  const uint64_t minutes = (total_seconds / 60) % 60;
  const uint64_t seconds = total_seconds % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours, so exactly one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // Seconds and fraction are joined into one nanosecond count, so half a second after a full
  // minute gives "1m0.5s".
  AppendFraction(out, seconds * 1000000000ULL + frac_ns, 9);
  out += 's';
  return out;
}

// Appends only the escaped content; the surrounding quotes are left to the caller.
void AppendJsonEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // A message may quote raw input: a byte that does not start a valid
      // UTF-8 sequence becomes U+FFFD, so every line stays valid UTF-8.
      const size_t len = Utf8SequenceLength(text, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, len));
        // The loop adds the last step itself: a three-byte sequence at 4 moves i to 6, then to 7.
        i += len - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          AppendHex(out, "\\u", c, 4);
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace ferrow::log
