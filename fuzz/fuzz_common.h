#pragma once
// Shared by the fuzz targets: quiet logging and a check that ends the run
// with a message when a property of the code under test does not hold.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "log/log.h"

namespace ferrow::fuzz {

// Nothing is formatted or written for log lines: the run measures the code
// under test, not the logger.
inline void QuietLogs() { log::SetMinLevel(log::Level::Disabled); }

// Aborts (libFuzzer keeps the input) when `ok` is false.
inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// True when `s` is one JSON text by the grammar of RFC 8259 alone: numbers of
// any size (1e400 and 30-digit integers are JSON), strings of valid UTF-8,
// any \uXXXX escape. General-purpose parsers refuse numbers they cannot
// hold, so they cannot be the judge here.
class JsonGrammar {
 public:
  static bool Accepts(std::string_view s) {
    JsonGrammar g(s);
    g.Blank();
    if (!g.Value(0)) return false;
    g.Blank();
    return g.p_ == s.size();
  }

 private:
  explicit JsonGrammar(std::string_view s) : s_(s) {}
  bool More() const { return p_ < s_.size(); }
  char Peek() const { return More() ? s_[p_] : '\0'; }
  void Blank() {
    while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++p_;
  }
  bool Eat(char c) {
    if (!More() || Peek() != c) return false;
    ++p_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool Digits() {
    const size_t from = p_;
    while (More() && Peek() >= '0' && Peek() <= '9') ++p_;
    return p_ > from;
  }
  bool Number() {
    Eat('-');
    if (!Eat('0') && !(Peek() >= '1' && Peek() <= '9' && Digits())) return false;
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool Utf8() {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s_[p_ + i]); };
    const unsigned char c = b(0);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) return ++p_, true;
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    if (p_ + n >= s_.size()) return false;
    for (size_t i = 1; i <= n; ++i) {
      if ((b(i) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(i) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p_ += n + 1;
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (More()) {
      const unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') return ++p_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        const char e = Peek();
        if (!More()) return false;
        ++p_;
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++p_) {
            if (!More() || !std::isxdigit(static_cast<unsigned char>(Peek()))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (!Utf8()) return false;
    }
    return false;
  }
  bool Value(int depth) {
    if (depth > 10000) return false;
    switch (Peek()) {
      case '{': {
        ++p_;
        Blank();
        if (Eat('}')) return true;
        do {
          Blank();
          if (!String()) return false;
          Blank();
          if (!Eat(':')) return false;
          Blank();
          if (!Value(depth + 1)) return false;
          Blank();
        } while (Eat(','));
        return Eat('}');
      }
      case '[': {
        ++p_;
        Blank();
        if (Eat(']')) return true;
        do {
          Blank();
          if (!Value(depth + 1)) return false;
          Blank();
        } while (Eat(','));
        return Eat(']');
      }
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  std::string_view s_;
  size_t p_ = 0;
};

inline std::string_view AsText(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ferrow::fuzz
