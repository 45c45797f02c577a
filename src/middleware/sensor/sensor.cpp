/*
 * Checks one line's JSON object and derives the key that picks its output. Handle calls Decode,
 * which clears the result, lets the scanner drive SensorRules over the members, and then asks the
 * rules for a verdict. Broken type rules are only noted during the scan, so a scan failure is
 * returned ahead of them. The key then goes to the sender index function, and its answer is stored
 * on the line.
 */
#include "middleware/sensor/sensor.h"

#include <fmt/format.h>

#include "middleware/json.h"

namespace ferrow::middleware::sensor {

SensorMid::SensorMid(const configurations::DataSourceConfig& cfg, SenderIndexFn sender_index)
    : source_type_(cfg.type == "file"    ? SourceType::kFile
                   : cfg.type == "kafka" ? SourceType::kKafka
                                         : SourceType::kOther),
      sender_index_(std::move(sender_index)) {}

namespace {

// The type rules of a Sensors event's members, for ObjectScanner.
struct SensorRules {
  explicit SensorRules(ContentData& o) : out(o) {}

  ContentData& out;
  bool bad_distinct = false;
  bool bad_original = false;
  std::string decode_error;  // the first error of "Data"

  // A member of the wrong type is recorded and still answered with true, so the scan goes on;
  // false is returned only when reading the value's text fails.
  template <typename V>
  bool Member(std::string_view key, V& v) {
    const bool distinct = key == "distinct_id";
    if (distinct || key == "OriginalId") {
      std::string_view& slot = distinct ? out.DistinctID : out.OriginalID;
      switch (v.Type()) {
        case JsonType::string: return v.String(slot);
        case JsonType::number: return v.NumberText(slot);  // its text as written
        // Null leaves the slot as it is, so it counts the same as an absent id.
        case JsonType::null: return true;
        default:
          (distinct ? bad_distinct : bad_original) = true;
          return true;
      }
    }
    if (key != "Data") return true;
    const JsonType t = v.Type();
    if (t == JsonType::string) {
      if (!v.String(out.Data)) return false;
      size_t at = 0;
      if (decode_error.empty() && !json::IsBase64(out.Data, at)) {
        decode_error = fmt::format("illegal base64 data at input byte {}", at);
      }
    } else if (t != JsonType::null && decode_error.empty()) {
      decode_error = fmt::format("cannot decode field Data: {} is not a string", json::TypeName(t));
    }
    return true;
  }

  // The order here sets which error wins, whatever order the members came in: with "Data" a number
  // and "distinct_id" a boolean, the result is "invalid distinct id".
  Status Verdict() const {
    if (bad_distinct) return Errorf("invalid distinct id");
    if (bad_original) return Errorf("invalid original id");
    if (!decode_error.empty()) return Error{decode_error};
    return {};
  }
};

}  // namespace

Status SensorMid::Decode(const Bytes& content, ContentData& out) {
  // Absent and null members don't write their slot, so a reused `out` would otherwise keep views
  // from an earlier line.
  out = ContentData{};
  SensorRules rules(out);
  if (Status s = scanner_.Scan(content, rules); !s) return s;
  return rules.Verdict();
}

Status SensorMid::Handle(source::Input& line) {
  ContentData cd;
  if (Status s = Decode(line.GetContent(), cd); !s) {
    // Only this kind gets the content and origin added to its message; the other errors pass
    // through unchanged.
    if (s.error().Is(ErrorKind::kNotJson)) {
      return Errorf(ErrorKind::kNotJson, "error line content: {}  origin: {}", line.content(),
                    line.OriginData().Content.view());
    }
    return s;
  }
  // Declared outside the switch because `key` may point into its buffer until the index function
  // has run.
  fmt::format_int partition(line.OriginData().Partition);
  std::string_view key;
  switch (source_type_) {
    case SourceType::kFile: key = cd.DistinctID.empty() ? cd.OriginalID : cd.DistinctID; break;
    case SourceType::kKafka: key = std::string_view(partition.data(), partition.size()); break;
    case SourceType::kOther: break;
  }
  // Without an index function the line's output index is left untouched.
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
