/*
 * Checks the configured filter entries once, then decides for each line whether it goes on.
 * Filter::New refuses bad entries and prepares the typed value, compiled regex and JSON pointer,
 * so Handle has no configuration left to interpret. Handle parses the line, tries the entries in
 * order, reads the tested value into a Tested and stops at the first hit; white_ then decides
 * whether a hit passes or rejects. The parser and two buffers are reused between lines, and Tested
 * holds views into them or into the line, so one Filter can work on only one line at a time.
 */
#include "middleware/filter/filter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "log/log.h"
#include "middleware/json.h"

namespace ferrow::middleware::filter {

namespace od = simdjson::ondemand;

namespace {

// A configuration value as operators wrote it ("5", "abc", "true", "<nil>").
std::string ValueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return v.dump();
}

// A floating-point number cut toward zero; outside the 64-bit range the
// smallest 64-bit value.
int64_t CutToInt64(double d) {
  // 2^63 itself does not fit and is excluded, while -2^63 fits and passes. Without this test the
  // cast below would be undefined for NaN and out-of-range values.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

// The tested value, read once per entry.
struct Tested {
  od::json_type type = od::json_type::null;
  // Owns nothing: the view is good only until the next entry rewinds the document or refills
  // text_.
  std::string_view text;  // string: its content; other values: their JSON text
  bool boolean = false;
};

// Plain integers go through from_chars and keep all 64 bits; other text goes through double. "5.9"
// stops from_chars at the dot, so strtod yields 5.9 and the result is 5. "9223372036854775808"
// overflows from_chars and ends as the smallest int64. Empty text and leftovers such as "5abc"
// give 0.
int64_t ParseInt(std::string_view s) {
  s = json::Trim(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && p == s.data() + s.size()) return v;
  std::string copy(s);
  char* end = nullptr;
  const double d = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size()) return 0;
  return CutToInt64(d);
}

// Null, objects, arrays and text that is no number all count as 0, so an int64 entry of 0 matches
// them too when the field exists.
int64_t AsInt(const Tested& t) {
  switch (t.type) {
    case od::json_type::number:
    case od::json_type::string: return ParseInt(t.text);
    case od::json_type::boolean: return t.boolean ? 1 : 0;
    default: return 0;
  }
}

// Numbers are tested without cutting, so 0.5 is true here although AsInt makes it 0. Strings
// outside the listed spellings, null and containers are false, which an entry configured as false
// matches.
bool AsBool(const Tested& t) {
  switch (t.type) {
    case od::json_type::boolean: return t.boolean;
    case od::json_type::number: {
      // strtod needs a terminating NUL, which a view into the line does not provide.
      std::string copy(t.text);
      return std::strtod(copy.c_str(), nullptr) != 0;
    }
    case od::json_type::string:
      return t.text == "1" || t.text == "t" || t.text == "T" || t.text == "true" || t.text == "TRUE" ||
             t.text == "True";
    default: return false;
  }
}

// Serves both the root document and a nested value; the two differ in raw_json_token, which can
// fail on a document but returns a plain view on a value. Containers return false, as Handle reads
// them itself before coming here.
template <typename V>
bool ReadScalar(V& v, od::json_type type, Tested& out) {
  out.type = type;
  switch (type) {
    case od::json_type::string: return !v.get_string().get(out.text);
    case od::json_type::boolean:
      if (v.get_bool().get(out.boolean)) return false;
      out.text = out.boolean ? "true" : "false";
      return true;
    case od::json_type::null: out.text = {}; return true;
    case od::json_type::number: {
      std::string_view raw;
      if constexpr (std::is_same_v<V, od::value>) {
        raw = v.raw_json_token();
      } else if (v.raw_json_token().get(raw)) {
        return false;
      }
      out.text = json::Trim(raw);
      return true;
    }
    default: return false;
  }
}

}  // namespace

// Escapes ~ and / because both have a meaning in JSON pointers. For example a\.b/c~d.0 becomes
// /a.b~1c~0d/0. A backslash not followed by a dot is copied as it is.
std::string PathToPointer(std::string_view path) {
  std::string p = "/";
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\' && i + 1 < path.size() && path[i + 1] == '.') {
      p.push_back('.');
      ++i;
    } else if (c == '.') {
      p.push_back('/');
    } else if (c == '~') {
      p += "~0";
    } else if (c == '/') {
      p += "~1";
    } else {
      p.push_back(c);
    }
  }
  return p;
}

// The first bad entry fails the whole construction. A type outside the four known ones gets no
// value check here and passes, but no branch in Handle can make it hit.
Result<std::unique_ptr<Filter>> Filter::New(const std::vector<configurations::Filter>& fs, bool white) {
  std::vector<Entry> entries;
  entries.reserve(fs.size());
  for (const auto& f : fs) {
    Entry e;
    e.key = f.key;
    e.value = f.value;
    e.type = f.type.empty() ? "string" : f.type;
    e.is_whole = f.is_whole;
    if (!e.is_whole && e.key.empty()) return Errorf("filter: config.key and config.is_whole can not all be empty");
    if (e.value.is_null()) return Errorf("filter: config.value can not be empty");
    if (e.type == "int64") {
      if (!e.value.is_number()) {
        return Errorf("incorrect type of filter configuration, key[{}], require[int64] given[{}]", e.key,
                      ValueText(e.value));
      }
      e.integer = e.value.is_number_integer() && !e.value.is_number_unsigned() ? e.value.get<int64_t>()
                                                                               : CutToInt64(e.value.get<double>());
    } else if (e.type == "regex" || e.type == "string") {
      if (!e.value.is_string()) {
        return Errorf("incorrect type of filter configuration, key[{}], require[string] given[{}]", e.key,
                      ValueText(e.value));
      }
      e.text = e.value.get<std::string>();
      if (e.type == "regex") {
        RE2::Options opts;
        // The failure is reported through the returned error instead of RE2's own log.
        opts.set_log_errors(false);
        auto re = std::make_shared<const re2::RE2>(e.text, opts);
        if (!re->ok()) return Errorf("invalid regex of filter configuration, key[{}], value[{}]", e.key, e.text);
        e.regex = std::move(re);
      }
    } else if (e.type == "boolean") {
      if (!e.value.is_boolean()) {
        return Errorf("incorrect type of filter configuration, key[{}], require[bool] given[{}]", e.key,
                      ValueText(e.value));
      }
      e.boolean = e.value.get<bool>();
    }
    e.pointer = PathToPointer(e.key);
    entries.push_back(std::move(e));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Filter>(new Filter(std::move(entries), white));
}

Status Filter::Handle(source::Input& line) {
  // Without entries every line passes, even with white_ set, because this return comes before the
  // white list test.
  if (fs_.empty()) return {};
  // Must come before iterate: resizing the parser would invalidate a document already using its
  // buffers.
  json::ShrinkAfterLargeLine(parser_, line.GetContent().size());
  const auto view = json::Padded(line.GetContent(), scratch_);
  od::document doc;
  // A line that fails here has no found fields, so a white list rejects it and a black list lets
  // it through. On-demand parsing checks little at this point; later damage shows up as an error
  // when a field is read.
  const bool parsed = !parser_.iterate(view).get(doc);

  const Entry* match = nullptr;
  for (const auto& e : fs_) {
    Tested t;
    bool found = false;
    if (parsed && e.is_whole) {
      od::json_type type;
      // An earlier entry may have moved the document's single read position, so go back to the
      // root. at_pointer in the other branch rewinds by itself.
      doc.rewind();
      if (!doc.type().get(type)) {
        if (type == od::json_type::object || type == od::json_type::array) {
          t.type = type;
          // A whole object or array is compared as written, inner blanks included, whereas a
          // nested one is minified by AppendRaw below.
          t.text = json::Trim(line.content());
          found = true;
        } else {
          found = ReadScalar(doc, type, t);
        }
      }
    } else if (parsed) {
      od::value v;
      od::json_type type;
      if (!doc.at_pointer(e.pointer).get(v) && !v.type().get(type)) {
        if (type == od::json_type::object || type == od::json_type::array) {
          t.type = type;
          text_.clear();
          found = !json::AppendRaw(text_, v);
          t.text = text_;
        } else {
          found = ReadScalar(v, type, t);
        }
      }
    }
    // A missing field is no match for this entry only; later entries still get their turn.
    if (!found) {
      log::Debugf("filter: key[{}] not found, data[{}]", e.key, line.content());
      continue;
    }
    bool hit = false;
    if (e.type == "string") {
      hit = t.text == e.text;
    } else if (e.type == "regex") {
      // Unanchored: the pattern may match anywhere in the text unless it carries its own ^ and $.
      hit = re2::RE2::PartialMatch(t.text, *e.regex);
    } else if (e.type == "int64") {
      hit = AsInt(t) == e.integer;
    } else if (e.type == "boolean") {
      hit = AsBool(t) == e.boolean;
    }
    if (hit) {
      // The pointer stays valid to the end of the call because fs_ is not changed here.
      match = &e;
      break;
    }
  }

  if (white_) {
    if (match) return {};
    return Errorf("filter user white, filtered");
  }
  if (!match) return {};
  if (match->type == "int64") {
    return Errorf("filter: match key[{}], int64-value[{}], filtered", match->key, match->integer);
  }
  if (match->type == "boolean") {
    return Errorf("filter: match key[{}], boolean-value[{}], filtered", match->key, match->boolean);
  }
  // Only "string" and "regex" entries get this far, and both keep their configured value in text.
  return Errorf("filter: match key[{}], string-value[{}], filtered", match->key, match->text);
}

void Register() {
  RegisterMaker("filter", [](const configurations::DataSourceConfig& cfg,
                             const SenderIndexFn&) -> Result<std::unique_ptr<Middleware>> {
    auto f = Filter::New(cfg.filters, cfg.white_filter);
    if (!f) return f.error();
    return std::unique_ptr<Middleware>(std::move(*f));
  });
}

}  // namespace ferrow::middleware::filter
