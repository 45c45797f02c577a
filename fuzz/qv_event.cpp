// qv event decoding and re-encoding. The first byte picks the options (ids
// may be numbers, a routing attribute, which hooks change the event); the
// rest is the line. When a line decodes, it is re-encoded as if a hook had
// changed it, and the output must be JSON whose "properties" keeps the line's
// members in their order with numbers exactly as written (the members a hook
// sets replaced, then the added ones), and whose reserved keys hold the
// event's fields in their fixed order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "fuzz_common.h"
#include "middleware/qv/data.h"
#include "middleware/qv/qv.h"

namespace od = simdjson::ondemand;
namespace qv = ferrow::middleware::qv;
using ferrow::fuzz::Check;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

std::string Quoted(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A value's text with keys and strings in one spelling, numbers and literals
// as written.
bool Canon(od::value v, std::string& out, int depth = 0) {
  if (depth > 4096) return false;  // beyond simdjson's own limit
  od::json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o)) return false;
      out += '{';
      bool first = true;
      for (auto field : o) {
        std::string_view k;
        od::value fv;
        if (field.unescaped_key().get(k)) return false;
        if (!first) out += ',';
        first = false;
        out += Quoted(k);
        out += ':';
        if (field.value().get(fv) || !Canon(fv, out, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a)) return false;
      out += '[';
      bool first = true;
      for (auto element : a) {
        od::value ev;
        if (element.get(ev)) return false;
        if (!first) out += ',';
        first = false;
        if (!Canon(ev, out, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      out += Quoted(s);
      return true;
    }
    default:
      out += TrimRight(v.raw_json_token());
      return true;
  }
}

// The members of the document's last "properties" object, and the other
// top-level members in order ("properties" with an empty value).
bool Walk(od::parser& parser, const simdjson::padded_string& text, Members& props, Members& top) {
  od::document doc;
  od::object obj;
  if (parser.iterate(text).get(doc) || doc.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view k;
    od::value v;
    if (field.unescaped_key().get(k) || field.value().get(v)) return false;
    top.emplace_back(std::string(k), std::string());
    if (k != "properties") {
      if (!Canon(v, top.back().second)) return false;
      continue;
    }
    od::object p;
    if (v.get_object().get(p)) continue;
    props.clear();
    for (auto member : p) {
      std::string_view mk;
      od::value mv;
      if (member.unescaped_key().get(mk) || member.value().get(mv)) return false;
      std::string key(mk);
      std::string canon;
      if (!Canon(mv, canon)) return false;
      props.emplace_back(std::move(key), std::move(canon));
    }
  }
  return true;
}

qv::EventCodec g_codec;
od::parser g_parser;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ferrow::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t opts = data[0];
  const std::string_view line = ferrow::fuzz::AsText(data + 1, size - 1);
  const ferrow::Bytes content = ferrow::Bytes::Copy(line);

  g_codec.set_attribute((opts & 2) ? "a" : "");
  qv::ContentData cd;
  if (!g_codec.Decode(content, (opts & 1) != 0, cd.Content).ok()) return 0;
  Check(ferrow::fuzz::JsonGrammar::Accepts(line), "a line that decodes is JSON", line);

  // What the hooks do: flush or route the app id, add a UUID, add the marker.
  cd.DataChanged = true;
  if (opts & 4) cd.Content.AppID = {};
  if (opts & 8) cd.Content.AppID = "app\"<\x01>";
  if (opts & 16) {
    cd.Owned = "0e5b1d3a-7c1f-11ee-b962-0242ac120002";
    cd.Content.UUID = cd.Owned;
  }
  if (opts & 32) cd.AddedProperties.emplace_back(qv::kSourceMarkerKey, "marker \"\\ \x7f");

  std::string out;
  if (!g_codec.Encode(cd, content, out).ok()) return 0;
  Check(ferrow::fuzz::JsonGrammar::Accepts(out), "the re-encoded event is JSON", std::string(line) + "\n" + out);

  Members want, got;
  Members in_top, out_top;
  const simdjson::padded_string in_text(line), out_text(out);
  Check(Walk(g_parser, in_text, want, in_top), "a line that decodes can be walked", line);
  Check(Walk(g_parser, out_text, got, out_top), "the re-encoded event can be walked", out);
  std::erase_if(want, [&](const auto& m) {
    for (const auto& added : cd.AddedProperties) {
      if (m.first == added.first) return true;
    }
    return false;
  });
  for (const auto& [k, v] : cd.AddedProperties) want.emplace_back(std::string(k), Quoted(v));
  auto dump = [](const Members& ms) {
    std::string s;
    for (const auto& [k, v] : ms) s += k + " = " + v + "\n";
    return s;
  };
  Check(got == want, "properties keep their members, order and number text",
        std::string(line) + "\n" + out + "\nwant:\n" + dump(want) + "got:\n" + dump(got));

  // Reserved keys: the event's non-empty fields, in the fixed order, then "properties".
  const std::pair<const char*, std::string_view> fields[] = {
      {"#account_id", cd.Content.AccountID}, {"#app_id", cd.Content.AppID}, {"#distinct_id", cd.Content.DistinctID},
      {"#uuid", cd.Content.UUID},           {"#type", cd.Content.Type},     {"#time", cd.Content.Time},
      {"#ip", cd.Content.IP},               {"#event_name", cd.Content.EventName},
      {"#event_id", cd.Content.EventID},    {"#first_check_id", cd.Content.FirstCheckID}};
  Members want_top;
  for (const auto& [k, v] : fields) {
    if (!v.empty()) want_top.emplace_back(k, Quoted(v));
  }
  if (!want.empty()) want_top.emplace_back("properties", "");
  Check(out_top == want_top, "reserved keys hold the event's fields in their fixed order",
        out + "\nwant:\n" + dump(want_top) + "got:\n" + dump(out_top));
  return 0;
}
