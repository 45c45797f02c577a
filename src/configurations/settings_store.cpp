#include "configurations/settings_store.h"

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "configurations/tree.h"
#include "log/format.h"
#include "utils/files/file_io.h"

namespace ferrow::configurations {

using nlohmann::json;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return base.substr(dot + 1);
}

// ---- limits of what a reader accepts ----
//
// A configuration is small. These bounds keep a hostile or broken file from
// exhausting the stack (deep nesting, an alias that contains itself) or the
// memory (aliases that expand to billions of values) of every command.

constexpr size_t kMaxFileBytes = 16 << 20;
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxValues = 100000;

std::string Shown(std::string_view s) {
  if (s.size() <= 40) return std::string(s);
  return fmt::format("{}... ({} characters)", s.substr(0, 32), s.size());
}

// Where a reader is in the tree and what it has used; `problem` is set by the
// first failure, which ends the conversion.
struct Budget {
  std::string path;  // key path of the value being read
  size_t values = 0;
  std::string problem;

  bool Fail(std::string why) {
    if (problem.empty()) problem = std::move(why);
    return false;
  }
  // Counts one more value at `depth` (the top-level table is depth 1).
  bool Take(size_t depth) {
    if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    if (++values > kMaxValues) return Fail(fmt::format("more than {} values", kMaxValues));
    return true;
  }
};

// Restores the budget's key path when a nested value is done.
class PathPart {
 public:
  PathPart(Budget& b, std::string_view key) : b_(b), size_(b.path.size()) {
    if (!b.path.empty()) b.path += '.';
    b.path += key;
  }
  PathPart(Budget& b, size_t index) : b_(b), size_(b.path.size()) { b.path += fmt::format("[{}]", index); }
  ~PathPart() {
    if (b_.problem.empty()) b_.path.resize(size_);
  }

 private:
  Budget& b_;
  size_t size_;
};

Error ReadError(std::string_view name, const Budget& b) {
  if (b.path.empty()) return Errorf("parse config {}: {}", log::Quote(name), b.problem);
  // The path of a value 64 levels down is long; its start tells where it is.
  std::string path = b.path.size() <= 120 ? b.path : b.path.substr(0, 100) + "...";
  return Errorf("parse config {}: key {}: {}", log::Quote(name), log::Quote(path), b.problem);
}

bool IsDigitOf(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base == 16 && l >= 'a' && l <= 'f';
}

// An integer text (optional sign, digits of `base`) as the exact 64-bit value:
// int64 when it fits, else uint64; false with `b.problem` set when no 64-bit
// integer holds it.
bool ExactInteger(std::string_view text, bool negative, std::string_view digits, int base, json& out, Budget& b) {
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size()) {
    return b.Fail(fmt::format("number {} does not fit in 64 bits", Shown(text)));
  }
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return b.Fail(fmt::format("number {} does not fit in 64 bits", Shown(text)));
    out = static_cast<int64_t>(uint64_t{0} - magnitude);
    return true;
  }
  if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(magnitude);
  } else {
    out = magnitude;
  }
  return true;
}

// A floating-point text as a double; out of range (beyond the largest double)
// is refused, a value below the smallest one becomes its nearest double.
bool FiniteDouble(const std::string& text, json& out, Budget& b) {
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return b.Fail(fmt::format("cannot read number {}", Shown(text)));
  if (errno == ERANGE && std::isinf(d)) return b.Fail(fmt::format("number {} is out of range", Shown(text)));
  out = d;
  return true;
}

bool AllDigits(std::string_view s, int base);

// ---- JSON: a scan before parsing ----
//
// The JSON parser itself copes with any depth, but every later walk of the
// tree is recursive, and it turns numbers beyond a double into exceptions.
// One pass over the text bounds depth and size and checks every number, with
// the key path at hand for the message. Syntax is left to the parser.

bool ScanJson(std::string_view text, Budget& b) {
  struct Level {
    bool object;
    bool expect_key;
    size_t index;
    std::string key;
  };
  std::vector<Level> stack;
  auto path = [&] {
    std::string p;
    for (const auto& l : stack) {
      if (l.object) {
        if (!p.empty()) p += '.';
        p += l.key;
      } else {
        p += fmt::format("[{}]", l.index);
      }
    }
    return p;
  };
  auto fail = [&](std::string why) {
    b.path = path();
    return b.Fail(std::move(why));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': {
        const size_t start = ++i;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        if (!stack.empty() && stack.back().object && stack.back().expect_key) {
          stack.back().key = std::string(text.substr(start, std::min(i, text.size()) - start));
          stack.back().expect_key = false;
        } else if (++b.values > kMaxValues) {
          return fail(fmt::format("more than {} values", kMaxValues));
        }
        break;
      }
      case '{':
      case '[':
        if (stack.size() >= kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
        if (++b.values > kMaxValues) return fail(fmt::format("more than {} values", kMaxValues));
        stack.push_back(Level{c == '{', c == '{', 0, {}});
        break;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        break;
      case ',':
        if (!stack.empty()) {
          if (stack.back().object) {
            stack.back().expect_key = true;
          } else {
            ++stack.back().index;
          }
        }
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          const size_t start = i;
          while (i + 1 < text.size() && (std::isdigit(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '.' ||
                                         text[i + 1] == 'e' || text[i + 1] == 'E' || text[i + 1] == '+' ||
                                         text[i + 1] == '-')) {
            ++i;
          }
          const std::string number(text.substr(start, i - start + 1));
          if (++b.values > kMaxValues) return fail(fmt::format("more than {} values", kMaxValues));
          // Malformed numbers are syntax errors, for the parser to report
          // with their position; only the range is checked here.
          json ignored;
          const bool negative = number[0] == '-';
          const std::string_view digits = std::string_view(number).substr(negative ? 1 : 0);
          if (AllDigits(digits, 10)) {
            if (!ExactInteger(number, negative, digits, 10, ignored, b)) {
              b.path = path();
              return false;
            }
          } else {
            errno = 0;
            char* end = nullptr;
            const double d = std::strtod(number.c_str(), &end);
            if (end == number.c_str() + number.size() && errno == ERANGE && std::isinf(d)) {
              return fail(fmt::format("number {} is out of range", Shown(number)));
            }
          }
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
          while (i + 1 < text.size() && std::isalpha(static_cast<unsigned char>(text[i + 1]))) ++i;
          if (++b.values > kMaxValues) return fail(fmt::format("more than {} values", kMaxValues));
        }
        break;
    }
  }
  return true;
}

// ---- TOML -> tree ----

bool FromToml(const toml::node& node, json& out, Budget& b, size_t depth) {
  if (!b.Take(depth)) return false;
  if (auto t = node.as_table()) {
    out = json::object();
    for (auto&& [k, v] : *t) {
      PathPart part(b, k.str());
      if (!FromToml(v, out[std::string(k.str())], b, depth + 1)) return false;
    }
    return true;
  }
  if (auto a = node.as_array()) {
    out = json::array();
    size_t i = 0;
    for (auto&& v : *a) {
      PathPart part(b, i++);
      if (!FromToml(v, out.emplace_back(), b, depth + 1)) return false;
    }
    return true;
  }
  if (auto v = node.as_string()) {
    out = v->get();
  } else if (auto v = node.as_integer()) {
    out = v->get();
  } else if (auto v = node.as_floating_point()) {
    out = v->get();
  } else if (auto v = node.as_boolean()) {
    out = v->get();
  } else {
    // Dates and times are kept as their TOML text.
    std::ostringstream os;
    node.visit([&os](auto&& n) { os << n; });
    out = os.str();
  }
  return true;
}

// ---- YAML -> tree ----

// JSON and TOML texts are UTF-8 by their readers' checks; yaml-cpp hands on
// whatever bytes a scalar holds. A text that is not UTF-8 would be written to
// the runtime copy with U+FFFD in its place, so the transporter would read a
// value other than the one the daemon used: it is refused at load instead.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool AllDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigitOf(c, base)) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYamlFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Resolves a plain scalar by the YAML 1.2 core schema. Numbers are exact or
// refused: an integer no 64-bit value holds, or a float beyond a double, fails.
bool ResolveScalar(const std::string& s, json& out, Budget& b) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    out = nullptr;
    return true;
  }
  if (s == "true" || s == "True" || s == "TRUE") return out = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return out = false, true;
  const std::string_view v(s);
  if (v.starts_with("0x") && AllDigits(v.substr(2), 16)) return ExactInteger(s, false, v.substr(2), 16, out, b);
  if (v.starts_with("0o") && AllDigits(v.substr(2), 8)) return ExactInteger(s, false, v.substr(2), 8, out, b);
  const bool sign = v[0] == '-' || v[0] == '+';
  if (AllDigits(v.substr(sign ? 1 : 0), 10)) return ExactInteger(s, v[0] == '-', v.substr(sign ? 1 : 0), 10, out, b);
  if (IsYamlFloat(v)) return FiniteDouble(s, out, b);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    out = std::numeric_limits<double>::infinity();
  } else if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else {
    out = s;
  }
  return true;
}

// Aliases are followed as the values they name; the depth and value bounds
// end an alias that contains itself and one that expands without end.
bool FromYaml(const YAML::Node& node, json& out, Budget& b, size_t depth) {
  if (!b.Take(depth)) {
    if (depth > kMaxDepth) b.problem += " (or an alias that contains itself)";
    return false;
  }
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      out = json::object();
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (!it->first.IsScalar()) return b.Fail("a key that is not a text");
        const std::string& key = it->first.Scalar();
        if (!IsUtf8(key)) return b.Fail("a key that is not UTF-8 text");
        PathPart part(b, key);
        if (!FromYaml(it->second, out[key], b, depth + 1)) return false;
      }
      return true;
    }
    case YAML::NodeType::Sequence: {
      out = json::array();
      size_t i = 0;
      for (const auto& v : node) {
        PathPart part(b, i++);
        if (!FromYaml(v, out.emplace_back(), b, depth + 1)) return false;
      }
      return true;
    }
    case YAML::NodeType::Scalar: {
      if (!IsUtf8(node.Scalar())) return b.Fail("a value that is not UTF-8 text");
      const std::string& tag = node.Tag();
      // "!" marks a quoted scalar: always text; so does an explicit !!str.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") {
        out = node.Scalar();
        return true;
      }
      return ResolveScalar(node.Scalar(), out, b);
    }
    default:
      out = nullptr;
      return true;
  }
}

// ---- tree -> TOML ----

std::optional<toml::array> ToTomlArray(const json& arr);
std::optional<toml::table> ToTomlTable(const json& obj);

// Inserts a tree value into a TOML table or array; null has no TOML form and is left out.
template <typename Sink>
void PutToml(const json& v, Sink&& put) {
  switch (v.type()) {
    case json::value_t::object:
      put(*ToTomlTable(v));
      break;
    case json::value_t::array:
      put(*ToTomlArray(v));
      break;
    case json::value_t::string:
      put(v.get<std::string>());
      break;
    case json::value_t::boolean:
      put(v.get<bool>());
      break;
    case json::value_t::number_integer:
      put(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        put(static_cast<int64_t>(u));
      else
        put(std::to_string(u));  // beyond TOML integers; read back by lenient conversion
      break;
    }
    case json::value_t::number_float:
      put(v.get<double>());
      break;
    default:
      break;
  }
}

std::optional<toml::table> ToTomlTable(const json& obj) {
  toml::table t;
  for (auto& item : obj.items()) {
    // Not a structured binding: clang before 16 cannot capture one in a lambda.
    const std::string& k = item.key();
    PutToml(item.value(), [&](auto&& x) { t.insert_or_assign(k, std::forward<decltype(x)>(x)); });
  }
  return t;
}

std::optional<toml::array> ToTomlArray(const json& arr) {
  toml::array a;
  for (auto& v : arr) PutToml(v, [&](auto&& x) { a.push_back(std::forward<decltype(x)>(x)); });
  return a;
}

// ---- tree -> YAML ----

void EmitYaml(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (auto& [k, x] : v.items()) {
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        EmitYaml(out, x);
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (auto& x : v) EmitYaml(out, x);
      out << YAML::EndSeq;
      break;
    case json::value_t::string:
      out << YAML::DoubleQuoted << v.get<std::string>();
      break;
    case json::value_t::boolean:
      out << v.get<bool>();
      break;
    case json::value_t::number_integer:
      out << v.get<int64_t>();
      break;
    case json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      break;
    case json::value_t::number_float:
      out << v.get<double>();
      break;
    default:
      out << YAML::Null;
      break;
  }
}

}  // namespace

// ---- tree helpers ----

bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

const json* FindKey(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (KeyEquals(i.key(), key)) return &i.value();
  }
  return nullptr;
}

namespace {

bool AllObjects(const json& arr) {
  for (const auto& v : arr) {
    if (!v.is_object()) return false;
  }
  return true;
}

}  // namespace

void MergeTree(json& base, const json& over) {
  // A list of tables laid over a list of as many tables (the data sources of
  // a loaded file and of its record) merges entry by entry, so that keys only
  // the file knows survive in each entry. A single table stands for a list of one.
  if (over.is_array() && !over.empty() && AllObjects(over)) {
    if (base.is_object() && over.size() == 1) base = json::array({std::move(base)});
    if (base.is_array() && base.size() == over.size() && AllObjects(base)) {
      for (size_t i = 0; i < over.size(); ++i) MergeTree(base[i], over[i]);
      return;
    }
  }
  if (!base.is_object() || !over.is_object()) {
    base = over;
    return;
  }
  for (auto& [k, v] : over.items()) {
    std::string found;
    bool has = false;
    if (base.contains(k)) {
      found = k;
      has = true;
    } else {
      for (auto i = base.begin(); i != base.end(); ++i) {
        if (KeyEquals(i.key(), k)) {
          found = i.key();
          has = true;
          break;
        }
      }
    }
    if (has) {
      // The value merges (tables, lists of tables) or is replaced, and the
      // key takes the spelling of `over`.
      json sub = std::move(base[found]);
      base.erase(found);
      MergeTree(sub, v);
      base[k] = std::move(sub);
      continue;
    }
    base[k] = v;
  }
}

Result<ConfigFormat> FormatOfPath(std::string_view path) {
  std::string ext = Lower(Extension(path));
  if (ext == "json") return ConfigFormat::kJSON;
  if (ext == "toml") return ConfigFormat::kTOML;
  if (ext == "yaml" || ext == "yml") return ConfigFormat::kYAML;
  return Errorf("Unsupported Config Type {}", log::Quote(Extension(path)));
}

// ---- SettingsStore ----

void SettingsStore::SetDefault(std::string_view key_path, json value) {
  json* node = &defaults_;
  std::string_view rest = key_path;
  while (true) {
    auto dot = rest.find('.');
    std::string part = Lower(rest.substr(0, dot));
    if (!node->is_object()) *node = json::object();
    if (dot == std::string_view::npos) {
      (*node)[part] = std::move(value);
      return;
    }
    node = &(*node)[part];
    rest = rest.substr(dot + 1);
  }
}

Status SettingsStore::ReadFile(const std::string& path) {
  auto format = FormatOfPath(path);
  if (!format) return format.error();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open config file {}: {}", log::Quote(path), std::strerror(errno));
  // Read in pieces, up to one byte past the limit. A zero-filled buffer of
  // the limit's size cost every process that reads its configuration 16 MiB
  // of resident memory for good: once a block that large has been freed,
  // glibc serves the next one from its heap and keeps it there.
  std::string text;
  char piece[64 * 1024];
  while (text.size() <= kMaxFileBytes) {
    in.read(piece, sizeof piece);
    text.append(piece, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return Errorf("read config file {}: {}", log::Quote(path), std::strerror(errno));
  if (text.size() > kMaxFileBytes) {
    return Errorf("parse config {}: the file is larger than {} MiB", log::Quote(path), kMaxFileBytes >> 20);
  }
  return ReadText(text, *format, path);
}

Status SettingsStore::ReadText(std::string_view text, ConfigFormat format, std::string_view name) {
  if (text.size() > kMaxFileBytes) {
    return Errorf("parse config {}: the text is larger than {} MiB", log::Quote(name), kMaxFileBytes >> 20);
  }
  json tree;
  Budget budget;
  try {
    switch (format) {
      case ConfigFormat::kJSON:
        if (!ScanJson(text, budget)) return ReadError(name, budget);
        try {
          tree = json::parse(text);
        } catch (const json::exception& e) {
          return Errorf("parse config {}: {}", log::Quote(name), e.what());
        }
        break;
      case ConfigFormat::kTOML: {
        toml::table table;
        try {
          table = toml::parse(text, std::string(name));
        } catch (const toml::parse_error& e) {
          return Errorf("parse config {}: {} at line {}, column {}", log::Quote(name), e.description(),
                        e.source().begin.line, e.source().begin.column);
        }
        if (!FromToml(table, tree, budget, 1)) return ReadError(name, budget);
        break;
      }
      case ConfigFormat::kYAML: {
        YAML::Node doc;
        try {
          doc = YAML::Load(std::string(text));
        } catch (const YAML::Exception& e) {
          return Errorf("parse config {}: {} at line {}, column {}", log::Quote(name), e.msg, e.mark.line + 1,
                        e.mark.column + 1);
        }
        if (!FromYaml(doc, tree, budget, 1)) return ReadError(name, budget);
        break;
      }
    }
  } catch (const std::exception& e) {
    // Whatever a reader throws beyond its own errors (out of memory among
    // them) fails this load only.
    return Errorf("parse config {}: {}", log::Quote(name), e.what());
  }
  if (tree.is_null()) tree = json::object();  // an empty YAML document
  if (!tree.is_object()) return Errorf("parse config {}: the top level is not a table of keys", log::Quote(name));
  config_ = std::move(tree);
  source_name_ = std::string(name);
  return OkStatus();
}

void SettingsStore::Merge(const json& tree) { MergeTree(config_, tree); }

json SettingsStore::AllSettings() const {
  json all = defaults_;
  MergeTree(all, config_);
  return all;
}

Result<std::string> EncodeSettings(const json& tree, ConfigFormat format) {
  switch (format) {
    case ConfigFormat::kJSON:
      return tree.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    case ConfigFormat::kTOML: {
      if (!tree.is_object()) return Errorf("encode settings: the top level is not a table of keys");
      std::ostringstream os;
      os << *ToTomlTable(tree) << "\n";
      return os.str();
    }
    case ConfigFormat::kYAML: {
      YAML::Emitter out;
      out.SetDoublePrecision(17);
      EmitYaml(out, tree);
      if (!out.good()) return Errorf("encode settings as YAML: {}", out.GetLastError());
      return std::string(out.c_str()) + "\n";
    }
  }
  return Errorf("encode settings: unknown format");
}

Status SettingsStore::WriteFile(const std::string& path) const {
  auto format = FormatOfPath(path);
  if (!format) return format.error();
  auto text = EncodeSettings(AllSettings(), *format);
  if (!text) return text.error();

  // A reader never sees half a file, a crash never leaves one.
  return utils::files::ReplaceFile(path, *text);
}

}  // namespace ferrow::configurations
