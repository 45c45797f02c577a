#include "middleware/sensor/sensor.h"

#include <fmt/format.h>

#include "middleware/json.h"

namespace ferrow::middleware::sensor {

namespace od = simdjson::ondemand;

SensorMid::SensorMid(const configurations::DataSourceConfig& cfg, SenderIndexFn sender_index)
    : source_type_(cfg.type == "file"    ? SourceType::kFile
                   : cfg.type == "kafka" ? SourceType::kKafka
                                         : SourceType::kOther),
      sender_index_(std::move(sender_index)) {}

namespace {

// An id: a string, a number's text, or null. False: another type (bad) or not JSON.
enum class IdRead { kOk, kBadType, kNotJSON };

IdRead ReadId(od::value v, std::string_view& out) {
  od::json_type t;
  if (v.type().get(t)) return IdRead::kNotJSON;
  switch (t) {
    case od::json_type::string:
      return v.get_string().get(out) ? IdRead::kNotJSON : IdRead::kOk;
    case od::json_type::number: {
      std::string_view raw;
      if (json::RawScalar(v).get(raw) || !json::IsNumberText(raw)) return IdRead::kNotJSON;
      out = raw;
      return IdRead::kOk;
    }
    case od::json_type::null: {
      bool n = false;
      return (v.is_null().get(n) || !n) ? IdRead::kNotJSON : IdRead::kOk;
    }
    default:
      return json::Walk(v, 1) ? IdRead::kNotJSON : IdRead::kBadType;
  }
}

namespace dom = simdjson::dom;
using json::DomTypeName;
using json::IsDomNumber;

}  // namespace

Status SensorMid::Decode(const Bytes& content, ContentData& out) {
  out = ContentData{};
  json::ShrinkAfterLargeLine(dom_, content.size());
  json::ShrinkAfterLargeLine(parser_, content.size());
  const auto view = json::Padded(content, scratch_);
  dom::element root;
  const auto err = dom_.parse(view.data(), view.length(), false).get(root);
  if (err == simdjson::NUMBER_ERROR || err == simdjson::NUMBER_OUT_OF_RANGE) return DecodeWalk(view, out);
  if (err) return Error{"", ErrorKind::kNotJson};
  if (root.type() != dom::element_type::OBJECT) {
    return Errorf("cannot decode event: {} is not an object", DomTypeName(root.type()));
  }
  bool bad_distinct = false;
  bool bad_original = false;
  bool raw_distinct = false;
  bool raw_original = false;
  std::string decode_error;
  for (auto member : dom::object(root)) {
    const bool distinct = member.key == "distinct_id";
    if (distinct || member.key == "OriginalId") {
      const auto t = member.value.type();
      std::string_view& slot = distinct ? out.DistinctID : out.OriginalID;
      bool& raw = distinct ? raw_distinct : raw_original;
      if (t == dom::element_type::STRING) {
        if (member.value.get_string().get(slot)) {}
        raw = false;
      } else if (IsDomNumber(t)) {
        raw = true;
      } else if (t != dom::element_type::NULL_VALUE) {
        (distinct ? bad_distinct : bad_original) = true;
      }
    } else if (member.key == "Data") {
      const auto t = member.value.type();
      if (t == dom::element_type::STRING) {
        if (member.value.get_string().get(out.Data)) {}
        size_t at = 0;
        if (decode_error.empty() && !json::IsBase64(out.Data, at)) {
          decode_error = fmt::format("illegal base64 data at input byte {}", at);
        }
      } else if (t != dom::element_type::NULL_VALUE && decode_error.empty()) {
        decode_error = fmt::format("cannot decode field Data: {} is not a string", DomTypeName(t));
      }
    }
  }
  if (bad_distinct) return Errorf("invalid distinct id");
  if (bad_original) return Errorf("invalid original id");
  if (!decode_error.empty()) return Error{std::move(decode_error)};
  if (raw_distinct || raw_original) {
    // Ids given as numbers keep their text as written.
    od::document doc;
    od::object obj;
    if (parser_.iterate(view).get(doc) || doc.get_object().get(obj)) return Errorf("cannot decode event");
    for (auto field : obj) {
      std::string_view key;
      od::value v;
      od::json_type t;
      if (field.unescaped_key().get(key) || field.value().get(v)) return Errorf("cannot decode event");
      const bool distinct = key == "distinct_id";
      if ((distinct ? !raw_distinct : (key != "OriginalId" || !raw_original)) || v.type().get(t) ||
          t != od::json_type::number) {
        continue;
      }
      if (json::RawScalar(v).get(distinct ? out.DistinctID : out.OriginalID)) return Errorf("cannot decode event");
    }
  }
  return {};
}

Status SensorMid::DecodeWalk(simdjson::padded_string_view view, ContentData& out) {
  auto bad = [] { return Status(Error{"", ErrorKind::kNotJson}); };
  od::document doc;
  od::json_type root;
  if (parser_.iterate(view).get(doc) || doc.type().get(root)) return bad();
  if (root != od::json_type::object) {
    if (!json::ValidateDocument(doc)) return bad();
    return Errorf("cannot decode event: {} is not an object", json::TypeName(root));
  }
  od::object obj;
  if (doc.get_object().get(obj)) return bad();
  bool bad_distinct = false;
  bool bad_original = false;
  std::string decode_error;
  for (auto field : obj) {
    std::string_view key;
    od::value v;
    if (field.unescaped_key().get(key) || field.value().get(v)) return bad();
    if (key == "distinct_id" || key == "OriginalId") {
      std::string_view& slot = key == "distinct_id" ? out.DistinctID : out.OriginalID;
      switch (ReadId(v, slot)) {
        case IdRead::kOk: break;
        case IdRead::kNotJSON: return bad();
        case IdRead::kBadType: (key == "distinct_id" ? bad_distinct : bad_original) = true; break;
      }
    } else if (key == "Data") {
      od::json_type t;
      if (v.type().get(t)) return bad();
      if (t == od::json_type::string) {
        if (v.get_string().get(out.Data)) return bad();
        size_t at = 0;
        if (decode_error.empty() && !json::IsBase64(out.Data, at)) {
          decode_error = fmt::format("illegal base64 data at input byte {}", at);
        }
      } else if (t == od::json_type::null) {
        bool n = false;
        if (v.is_null().get(n) || !n) return bad();
      } else {
        if (json::Walk(v, 1)) return bad();
        if (decode_error.empty()) {
          decode_error = fmt::format("cannot decode field Data: {} is not a string", json::TypeName(t));
        }
      }
    } else if (json::Walk(v, 1)) {
      return bad();
    }
  }
  if (!json::AtEnd(doc)) return bad();
  if (bad_distinct) return Errorf("invalid distinct id");
  if (bad_original) return Errorf("invalid original id");
  if (!decode_error.empty()) return Error{std::move(decode_error)};
  return {};
}

Status SensorMid::Handle(source::Input& line) {
  ContentData cd;
  if (Status s = Decode(line.GetContent(), cd); !s) {
    if (s.error().Is(ErrorKind::kNotJson)) {
      return Errorf(ErrorKind::kNotJson, "error line content: {}  origin: {}", line.content(),
                    line.OriginData().Content.view());
    }
    return s;
  }
  fmt::format_int partition(line.OriginData().Partition);
  std::string_view key;
  switch (source_type_) {
    case SourceType::kFile: key = cd.DistinctID.empty() ? cd.OriginalID : cd.DistinctID; break;
    case SourceType::kKafka: key = std::string_view(partition.data(), partition.size()); break;
    case SourceType::kOther: break;
  }
  if (sender_index_) {
    auto idx = sender_index_(key);
    if (!idx) return idx.error();
    line.SetOutIndex(*idx);
  }
  return {};
}

void Register() {
  RegisterMaker("sensor", [](const configurations::DataSourceConfig& cfg,
                             const SenderIndexFn& sender_index) -> Result<std::unique_ptr<Middleware>> {
    return std::unique_ptr<Middleware>(std::make_unique<SensorMid>(cfg, sender_index));
  });
}

}  // namespace ferrow::middleware::sensor
