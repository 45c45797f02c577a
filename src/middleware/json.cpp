/*
 * Reads, checks and writes JSON text for the middlewares on top of simdjson's on-demand reader.
 * That reader moves forward through one document and checks only what is read, so Walk and
 * ValidateDocument visit each value to find errors, and AtEnd then looks for leftovers. AppendRaw
 * and RawScalar copy values out as written, without decoding them. The remaining functions work on
 * plain text and keep no state. Functions taking an output string append to it, so earlier content
 * stays.
 */
#include "middleware/json.h"

#include <cstring>

namespace ferrow::middleware::json {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// The returned view borrows from b or from scratch, so both must outlive the parse. Using the same
// scratch again overwrites the bytes behind an earlier view.
simdjson::padded_string_view Padded(const Bytes& b, Bytes& scratch) {
  if (b.empty() || !b.padded()) {
    scratch = Bytes::Copy(b.view());
    return simdjson::padded_string_view(scratch.data(), scratch.size(), scratch.size() + kPadding);
  }
  return simdjson::padded_string_view(b.data(), b.size(), b.size() + kPadding);
}

static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a part of s without copying; all-blank input gives an empty view. Raw tokens from
// simdjson can carry trailing blanks, which would otherwise break exact comparisons and
// IsNumberText.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// True when one of the 8 bytes is below 0x20, a quote or a backslash.
inline bool NeedsEscape(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // Subtracting sets a byte's high bit when the byte was below 0x20, and ~v drops bytes that had
  // it already, such as UTF-8 ones. A borrow can mark a higher byte wrongly, but only after a
  // lower byte truly matched, so the yes/no answer is exact.
  const uint64_t control = (v - kOnes * 0x20) & ~v & kHighs;
  // XOR turns a matching byte into zero, so the search for a quote becomes a search for a zero
  // byte; the backslash is found the same way.
  const uint64_t q = v ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q & kHighs;
  const uint64_t b = v ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b & kHighs;
  return (control | quote | backslash) != 0;
}

}  // namespace

// Clean stretches are copied in one piece: start marks the first byte not yet written and i runs
// ahead. For a"b the quote at index 1 flushes a, writes the escaped quote and sets start to 2; the
// final append adds b. Bytes from 0x80 up pass unchanged and are not checked as UTF-8.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t word;
      // memcpy because the position may be unaligned for a 64-bit read.
      std::memcpy(&word, s.data() + i, 8);
      if (!NeedsEscape(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

static error_code AppendMinified(std::string& out, std::string_view raw) {
  const size_t at = out.size();
  // minify may write past its result, so the string is grown by the padding first and cut to the
  // real length afterwards.
  out.resize(at + raw.size() + simdjson::SIMDJSON_PADDING);
  size_t len = 0;
  const error_code e = simdjson::minify(raw.data(), raw.size(), out.data() + at, len);
  // On failure the string goes back to its old length, leaving no half-written value.
  out.resize(e ? at : at + len);
  return e;
}

simdjson::simdjson_result<std::string_view> RawScalar(od::value value) {
  return Trim(value.raw_json_token());
}

// Containers are minified, which drops blanks only outside strings; scalars are copied with their
// quotes and escapes untouched. On each error out keeps its former content. Reading a container
// also moves the document past it.
error_code AppendRaw(std::string& out, od::value value) {
  od::json_type t;
  if (auto e = value.type().get(t)) return e;
  std::string_view raw;
  if (t == od::json_type::object) {
    od::object o;
    if (auto e = value.get_object().get(o)) return e;
    if (auto e = o.raw_json().get(raw)) return e;
    return AppendMinified(out, raw);
  }
  if (t == od::json_type::array) {
    od::array a;
    if (auto e = value.get_array().get(a)) return e;
    if (auto e = a.raw_json().get(raw)) return e;
    return AppendMinified(out, raw);
  }
  if (auto e = RawScalar(value).get(raw)) return e;
  out.append(raw);
  return SUCCESS;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// type() judges a token by its first character, so a bad escape or a misspelt literal shows up
// only when the value is really read. The results are thrown away; only the error code counts.
static error_code WalkScalar(od::json_type t, od::value v) {
  switch (t) {
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::number: {
      std::string_view raw;
      if (auto e = RawScalar(v).get(raw)) return e;
      return IsNumberText(raw) ? SUCCESS : simdjson::NUMBER_ERROR;
    }
    case od::json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool n;
      if (auto e = v.is_null().get(n)) return e;
      return n ? SUCCESS : simdjson::N_ATOM_ERROR;
    }
    default:
      return simdjson::INCORRECT_TYPE;
  }
}

error_code Walk(od::value v, int depth) {
  // Bounds the recursion, so deeply nested input gives an error and does not exhaust the stack.
  if (depth > 1024) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return e;
    for (auto field : o) {
      std::string_view key;
      od::value fv;
      // The key is read before the value because the on-demand reader cannot go back, and
      // unescaping it also checks its escapes.
      if (auto e = field.unescaped_key().get(key)) return e;
      if (auto e = field.value().get(fv)) return e;
      // The child has to be read to its end before the loop moves on to the next field.
      if (auto e = Walk(fv, depth + 1)) return e;
    }
    return SUCCESS;
  }
  if (t == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) return e;
    for (auto item : a) {
      od::value iv;
      if (auto e = std::move(item).get(iv)) return e;
      if (auto e = Walk(iv, depth + 1)) return e;
    }
    return SUCCESS;
  }
  return WalkScalar(t, v);
}

// A scalar root cannot be fetched as a value in simdjson, so scalars are read from the document
// itself and only containers go through Walk.
bool ValidateDocument(od::document& doc) {
  bool scalar = false;
  if (doc.is_scalar().get(scalar)) return false;
  if (!scalar) {
    od::value v;
    if (doc.get_value().get(v)) return false;
    if (Walk(v, 0)) return false;
    // Walk stops at the end of the root, so for [1] [2] it is satisfied with the first array and
    // this test gives false.
    return AtEnd(doc);
  }
  od::json_type t;
  if (doc.type().get(t)) return false;
  switch (t) {
    case od::json_type::string: {
      std::string_view s;
      if (doc.get_string().get(s)) return false;
      break;
    }
    case od::json_type::number: {
      std::string_view raw;
      if (doc.raw_json_token().get(raw) || !IsNumberText(Trim(raw))) return false;
      break;
    }
    case od::json_type::boolean: {
      bool b;
      if (doc.get_bool().get(b)) return false;
      break;
    }
    case od::json_type::null: {
      bool n = false;
      if (doc.is_null().get(n) || !n) return false;
      break;
    }
    default:
      return false;
  }
  return AtEnd(doc);
}

// simdjson reports OUT_OF_BOUNDS once no token is left. This says something only after the root
// value has been consumed.
bool AtEnd(od::document& doc) {
  const char* at = nullptr;
  return doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

// n counts padding too, so a complete text has a multiple of four. "QQ==" passes; "QQ=" ends at n
// = 3 and sets bad_at to 3; "Q===" fails at offset 1, as one character cannot be padded. Empty
// text is valid, and bad_at is left alone on success.
bool IsBase64(std::string_view s, size_t& bad_at) {
  size_t n = 0;    // significant characters seen
  size_t pad = 0;  // '=' seen
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') continue;
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '/';
    if (c == '=') {
      // Padding only completes the last group of four.
      if (n % 4 < 2 || ++pad > 2) {
        bad_at = i;
        return false;
      }
    } else if (!alpha || pad > 0) {
      bad_at = i;
      return false;
    }
    ++n;
  }
  if (n % 4 != 0) {
    bad_at = s.size();
    return false;
  }
  return true;
}

std::string_view TypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

bool ValidUtf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// Valid stretches are copied in one piece when a bad sequence or the end is reached. E2 82 41
// gives one replacement for E2 82 and keeps 41; ED A0 80 gives three, since A0 is outside the
// range after ED and both later bytes are then stray. s must not point into out, because appending
// can move its buffer.
size_t RepairUtf8(std::string_view s, std::string& out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t replaced = 0;
  size_t copied = 0;  // s[copied, i) is valid and not yet appended
  size_t i = 0;
  const size_t n = s.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // bad_end must lie beyond i, or the main loop would not advance.
  auto replace = [&](size_t bad_end) {
    out.append(s.substr(copied, i - copied));
    out.append(kReplacement);
    ++replaced;
    i = bad_end;
    copied = i;
  };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      replace(i + 1);  // a stray continuation byte, C0, C1, F5..FF
      continue;
    }
    size_t k = i + 1;
    // Only the second byte has a narrowed range; later ones may be anything from 0x80 to 0xBF. k
    // stops at the first byte that does not fit, which is then examined afresh as a possible
    // start.
    if (k < n && at(k) >= lo && at(k) <= hi) {
      ++k;
      while (k < i + len && k < n && at(k) >= 0x80 && at(k) <= 0xBF) ++k;
    }
    if (k == i + len) {
      i = k;
    } else {
      replace(k);  // the valid beginning of a sequence that does not go on
    }
  }
  out.append(s.substr(copied, n - copied));
  return replaced;
}

}  // namespace ferrow::middleware::json
