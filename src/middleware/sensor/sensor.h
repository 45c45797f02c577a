#pragma once
// "sensor": checks Sensors-style events and picks each line's sender; it never
// changes the line.
//
// The content must be a JSON object; "distinct_id" and "OriginalId" may hold a
// string, a number (its text as written) or null; "Data", when present, must
// be standard Base64 text or null. Keys are matched exactly. The indexing key
// is "distinct_id", else "OriginalId" (files) or the partition (Kafka).
//
// Rejections: "error line content: <content>  origin: <origin bytes>" for a
// line that is not JSON, "invalid distinct id", "invalid original id", the
// decoding error, or the input's sender error.

#include <string>
#include <string_view>

#include "configurations/records.h"
#include "middleware/middleware.h"
#include "middleware/object_scanner.h"

namespace ferrow::middleware::sensor {

// The ids of one event; texts point into the line or the parser's buffer.
struct Id {
  std::string_view DistinctID;  // "distinct_id"
  std::string_view OriginalID;  // "OriginalId"
};

struct ContentData : Id {
  std::string_view Data;  // "Data": the Base64 text as found (not decoded)
};

class SensorMid final : public Middleware {
 public:
  SensorMid(const configurations::DataSourceConfig& cfg, SenderIndexFn sender_index);
  Status Handle(source::Input& line) override;

  // Decodes `content` into `out`; content that is not JSON fails with kNotJson.
  Status Decode(const Bytes& content, ContentData& out);

 private:
  enum class SourceType { kFile, kKafka, kOther } source_type_;
  SenderIndexFn sender_index_;
  ObjectScanner scanner_;
};

// Registers the "sensor" maker.
void Register();

}  // namespace ferrow::middleware::sensor
