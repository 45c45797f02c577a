#include "middleware/sensor/sensor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

namespace ferrow::middleware {
namespace {

using testing::FileLine;
using testing::KafkaLine;
using testing::SenderRecorder;
using testing::Source;

struct SensorCase {
  std::string line;
  std::string want_error;  // empty: accepted
  std::string want_key;    // file source
};

class SensorRecords : public ::testing::TestWithParam<SensorCase> {};

TEST_P(SensorRecords, ChecksKeysAndNeverChangesTheLine) {
  const auto& c = GetParam();
  SenderRecorder rec;
  sensor::SensorMid mid(Source("sensor"), rec.Fn());
  auto line = FileLine(c.line);
  Status s = mid.Handle(line);
  if (c.want_error.empty()) {
    ASSERT_TRUE(s.ok()) << c.line << ": " << s.error().text();
    EXPECT_EQ(rec.keys, std::vector<std::string>{c.want_key});
    EXPECT_NE(line.GetOutIndex(), source::kNoSender);
  } else {
    ASSERT_FALSE(s.ok()) << c.line;
    EXPECT_EQ(s.error().text(), c.want_error);
    EXPECT_TRUE(rec.keys.empty());
  }
  EXPECT_TRUE(line.GetContent().SharesChunkWith(line.OriginData().Content));
  EXPECT_EQ(line.content(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SensorRecords,
    ::testing::Values(
        SensorCase{R"({"distinct_id":"u1","event":"x"})", "", "u1"},
        SensorCase{R"({"distinct_id":42,"event":"x"})", "", "42"},
        SensorCase{R"({"distinct_id":4.20})", "", "4.20"},
        SensorCase{R"({"distinct_id":"","OriginalId":"o7"})", "", "o7"},
        SensorCase{R"({"OriginalId":"o7"})", "", "o7"},
        SensorCase{R"({"distinct_id":null,"OriginalId":null})", "", ""},
        SensorCase{R"({"event":"x"})", "", ""},
        SensorCase{R"({"distinct_id":"u\u0031"})", "", "u1"},
        SensorCase{R"({"distinct_id":"u","Data":"aGVsbG8="})", "", "u"},
        SensorCase{R"({"distinct_id":"u","Data":null})", "", "u"},
        SensorCase{R"({"distinct_id":{"a":1}})", "invalid distinct id", ""},
        SensorCase{R"({"distinct_id":[1]})", "invalid distinct id", ""},
        SensorCase{R"({"distinct_id":true,"OriginalId":false})", "invalid distinct id", ""},
        SensorCase{R"({"distinct_id":"u","OriginalId":{}})", "invalid original id", ""},
        SensorCase{R"({"distinct_id":"u","Data":"not base64!"})", "illegal base64 data at input byte 3", ""},
        SensorCase{R"({"distinct_id":"u","Data":"aGVsbG8"})", "illegal base64 data at input byte 7", ""},
        SensorCase{R"({"distinct_id":"u","Data":12})", "cannot decode field Data: number is not a string", ""},
        SensorCase{R"([{"distinct_id":"u1"}])", "cannot decode event: array is not an object", ""},
        SensorCase{R"(null)", "cannot decode event: null is not an object", ""},
        SensorCase{"plain text", "error line content: plain text  origin: plain text", ""},
        SensorCase{R"({"distinct_id":"u1","x":[1,]})",
                   R"(error line content: {"distinct_id":"u1","x":[1,]}  origin: {"distinct_id":"u1","x":[1,]})", ""}));

TEST(SensorMid, KafkaKeysByPartition) {
  SenderRecorder rec;
  sensor::SensorMid mid(Source("sensor", "kafka"), rec.Fn());
  auto line = KafkaLine(R"({"distinct_id":"u1"})", 7);
  ASSERT_TRUE(mid.Handle(line).ok());
  EXPECT_EQ(rec.keys, std::vector<std::string>{"7"});
}

TEST(SensorMid, SameUserSameSender) {
  SenderRecorder rec;
  rec.senders = 7;
  sensor::SensorMid mid(Source("sensor"), rec.Fn());
  auto a = FileLine(R"({"distinct_id":"same","n":1})");
  auto b = FileLine(R"({"distinct_id":"same","n":2})");
  ASSERT_TRUE(mid.Handle(a).ok());
  ASSERT_TRUE(mid.Handle(b).ok());
  EXPECT_EQ(a.GetOutIndex(), b.GetOutIndex());
}

TEST(SensorMid, SenderErrorRejects) {
  sensor::SensorMid mid(Source("sensor", "kafka"),
                        [](std::string_view) -> Result<int64_t> { return Errorf("no sender for key"); });
  auto line = KafkaLine(R"({"distinct_id":"u1"})", 1);
  Status s = mid.Handle(line);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "no sender for key");
}

}  // namespace
}  // namespace ferrow::middleware
