#pragma once
// Lines and data-source records for the middleware tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "configurations/records.h"
#include "core/source/input.h"
#include "middleware/middleware.h"

namespace ferrow::middleware::testing {

// A file line as the reader makes it: content = the origin's bytes.
inline source::Input FileLine(std::string_view text, int64_t offset = 0) {
  offset::Result r;
  r.Type = offset::kFileResult;
  r.Content = Bytes::Copy(text);
  r.Index = offset::MakeIndexKey("/data/app.log");
  r.Offset = offset;
  r.Size = static_cast<int64_t>(text.size());
  return source::Input(std::move(r));
}

inline source::Input KafkaLine(std::string_view text, int32_t partition) {
  offset::Result r;
  r.Type = offset::kKafkaResult;
  r.Content = Bytes::Copy(text);
  r.Index = offset::MakeIndexKey("topic");
  r.Partition = partition;
  return source::Input(std::move(r));
}

inline configurations::DataSourceConfig Source(std::string data_type = "qv", std::string type = "file") {
  configurations::DataSourceConfig cfg;
  cfg.data_type = std::move(data_type);
  cfg.type = std::move(type);
  return cfg;
}

// Records the keys asked for and answers with a stable index per key, as the
// file input does (a hash of the key modulo the number of senders).
struct SenderRecorder {
  std::vector<std::string> keys;
  int64_t senders = 5;

  SenderIndexFn Fn() {
    return [this](std::string_view key) -> Result<int64_t> {
      keys.emplace_back(key);
      uint32_t h = 2166136261u;  // FNV-1
      for (unsigned char c : key) h = (h * 16777619u) ^ c;
      return static_cast<int64_t>(h % static_cast<uint32_t>(senders));
    };
  }
};

}  // namespace ferrow::middleware::testing
