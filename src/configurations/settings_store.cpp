#include "configurations/settings_store.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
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

// ---- TOML -> tree ----

json FromToml(const toml::node& node) {
  if (auto t = node.as_table()) {
    json obj = json::object();
    for (auto&& [k, v] : *t) obj[std::string(k.str())] = FromToml(v);
    return obj;
  }
  if (auto a = node.as_array()) {
    json arr = json::array();
    for (auto&& v : *a) arr.push_back(FromToml(v));
    return arr;
  }
  if (auto v = node.as_string()) return v->get();
  if (auto v = node.as_integer()) return v->get();
  if (auto v = node.as_floating_point()) return v->get();
  if (auto v = node.as_boolean()) return v->get();
  // Dates and times are kept as their TOML text.
  std::ostringstream os;
  node.visit([&os](auto&& n) { os << n; });
  return os.str();
}

// ---- YAML -> tree ----

const std::regex& YamlInt() {
  static const std::regex re(R"([-+]?[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+)");
  return re;
}
const std::regex& YamlFloat() {
  static const std::regex re(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  return re;
}

// Resolves a plain scalar by the YAML 1.2 core schema.
json ResolveScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (std::regex_match(s, YamlInt())) {
    try {
      if (s.rfind("0x", 0) == 0) return static_cast<int64_t>(std::stoull(s.substr(2), nullptr, 16));
      if (s.rfind("0o", 0) == 0) return static_cast<int64_t>(std::stoull(s.substr(2), nullptr, 8));
      size_t used = 0;
      long long v = std::stoll(s, &used, 10);
      if (used == s.size()) return static_cast<int64_t>(v);
    } catch (const std::out_of_range&) {
      if (s[0] != '-') {
        try {
          return static_cast<uint64_t>(std::stoull(s, nullptr, 10));
        } catch (...) {
        }
      }
      return std::stod(s);
    }
  }
  if (std::regex_match(s, YamlFloat())) return std::stod(s);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

json FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json obj = json::object();
      for (auto it = node.begin(); it != node.end(); ++it) {
        std::string key = it->first.IsScalar() ? it->first.Scalar() : YAML::Dump(it->first);
        obj[key] = FromYaml(it->second);
      }
      return obj;
    }
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& v : node) arr.push_back(FromYaml(v));
      return arr;
    }
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // "!" marks a quoted scalar: always text; so does an explicit !!str.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
      return ResolveScalar(node.Scalar());
    }
    default:
      return nullptr;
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
  for (auto& [k, v] : obj.items()) {
    PutToml(v, [&](auto&& x) { t.insert_or_assign(k, std::forward<decltype(x)>(x)); });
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

void MergeTree(json& base, const json& over) {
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
    if (has && base[found].is_object() && v.is_object()) {
      json sub = std::move(base[found]);
      base.erase(found);
      MergeTree(sub, v);
      base[k] = std::move(sub);
      continue;
    }
    if (has) base.erase(found);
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
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read config file {}: {}", log::Quote(path), std::strerror(errno));
  return ReadText(buf.str(), *format, path);
}

Status SettingsStore::ReadText(std::string_view text, ConfigFormat format, std::string_view name) {
  json tree;
  switch (format) {
    case ConfigFormat::kJSON:
      try {
        tree = json::parse(text);
      } catch (const json::parse_error& e) {
        return Errorf("parse config {}: {}", log::Quote(name), e.what());
      }
      break;
    case ConfigFormat::kTOML:
      try {
        tree = FromToml(toml::parse(text, std::string(name)));
      } catch (const toml::parse_error& e) {
        return Errorf("parse config {}: {} at line {}, column {}", log::Quote(name), e.description(),
                      e.source().begin.line, e.source().begin.column);
      }
      break;
    case ConfigFormat::kYAML:
      try {
        tree = FromYaml(YAML::Load(std::string(text)));
      } catch (const YAML::Exception& e) {
        return Errorf("parse config {}: {} at line {}, column {}", log::Quote(name), e.msg, e.mark.line + 1,
                      e.mark.column + 1);
      }
      break;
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
