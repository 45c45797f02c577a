#pragma once
// Lines and data-source records for the middleware tests.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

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

// The decoders read a line with simdjson's tree parser, or with the on-demand
// walk when the line holds a number the tree cannot (past 64 bits or the
// double range). A decoder table runs each case both ways: as written, and
// with such a number put in front (objects and arrays only).
struct DecoderRun {
  size_t index;  // of the case in its table
  bool walk;
};

inline void PrintTo(const DecoderRun& run, std::ostream* os) {
  *os << "case " << run.index << (run.walk ? " through the walk" : " through the tree");
}

inline std::optional<std::string> WithHugeNumber(const std::string& line) {
  if (line.starts_with("{")) return "{\"zz_huge\":1e999," + line.substr(1);
  if (line.starts_with("[")) return "[1e999," + line.substr(1);
  return std::nullopt;
}

template <typename Case, size_t N>
std::vector<DecoderRun> BothDecoders(const Case (&cases)[N]) {
  std::vector<DecoderRun> runs;
  for (size_t i = 0; i < N; ++i) {
    runs.push_back({i, false});
    if (WithHugeNumber(cases[i].line)) runs.push_back({i, true});
  }
  return runs;
}

// The line a run decodes; for the walk also checks that the tree gives up on it.
inline std::string LineOf(const std::string& line, bool walk) {
  if (!walk) return line;
  const std::string huge = *WithHugeNumber(line);
  simdjson::dom::parser tree;
  simdjson::padded_string padded(huge);
  simdjson::dom::element root;
  const auto err = tree.parse(padded).get(root);
  EXPECT_TRUE(err == simdjson::NUMBER_ERROR || err == simdjson::NUMBER_OUT_OF_RANGE) << huge << ": " << err;
  return huge;
}

}  // namespace ferrow::middleware::testing
