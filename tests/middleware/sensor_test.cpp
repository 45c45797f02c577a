/*
 * Runs the sensor middleware over single lines: it checks the ids and the Data field, picks a key,
 * asks the callback for a sender and leaves the line's bytes alone. The table pairs lines with the
 * wanted key or the exact error, and its objects and arrays go through both decoders. The tests
 * after it cover Kafka keys, the sender index and a failing callback.
 */
#include "middleware/sensor/sensor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "testing/case_name.h"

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

// An absent or empty distinct id gives way to OriginalId, and with neither the key is empty. When
// both ids have a bad type, the distinct id is named. Base64 errors give a byte offset: 3 is the
// space in "not base64!", 7 the end of the unpadded text.
const SensorCase kCases[] = {
    {R"({"distinct_id":"u1","event":"x"})", "", "u1"},
    {R"({"distinct_id":42,"event":"x"})", "", "42"},
    {R"({"distinct_id":4.20})", "", "4.20"},
    {R"({"distinct_id":"","OriginalId":"o7"})", "", "o7"},
    {R"({"OriginalId":"o7"})", "", "o7"},
    {R"({"distinct_id":null,"OriginalId":null})", "", ""},
    {R"({"event":"x"})", "", ""},
    {R"({"distinct_id":"u\u0031"})", "", "u1"},
    {R"({"distinct_id":"u","Data":"aGVsbG8="})", "", "u"},
    {R"({"distinct_id":"u","Data":null})", "", "u"},
    // A later member of the same name wins, whatever the types.
    {R"({"distinct_id":7,"distinct_id":"u2"})", "", "u2"},
    {R"({"distinct_id":"u2","distinct_id":8.50})", "", "8.50"},
    {R"({"distinct_id":{"a":1}})", "invalid distinct id", ""},
    {R"({"distinct_id":[1]})", "invalid distinct id", ""},
    {R"({"distinct_id":true,"OriginalId":false})", "invalid distinct id", ""},
    {R"({"distinct_id":"u","OriginalId":{}})", "invalid original id", ""},
    {R"({"distinct_id":"u","Data":"not base64!"})", "illegal base64 data at input byte 3", ""},
    {R"({"distinct_id":"u","Data":"aGVsbG8"})", "illegal base64 data at input byte 7", ""},
    {R"({"distinct_id":"u","Data":12})", "cannot decode field Data: number is not a string", ""},
    {R"([{"distinct_id":"u1"}])", "cannot decode event: array is not an object", ""},
    {R"(null)", "cannot decode event: null is not an object", ""},
    {"plain text", "error line content: plain text  origin: plain text", ""},
    {R"({"distinct_id":"u1","x":[1,]})",
     R"(error line content: {"distinct_id":"u1","x":[1,]}  origin: {"distinct_id":"u1","x":[1,]})", ""},
};

// Every case through both decoders.
class SensorRecords : public ::testing::TestWithParam<testing::DecoderRun> {};

TEST_P(SensorRecords, ChecksKeysAndNeverChangesTheLine) {
  const auto& c = kCases[GetParam().index];
  const std::string text = testing::LineOf(c.line, GetParam().walk);
  std::string want_error = c.want_error;  // names the line when it is not JSON
  // In the walk run the message quotes the lengthened line, so each copy of the row's text is
  // replaced; the row with [1,] has two. The search goes on after the inserted text because in the
  // tree run text equals c.line, and it would otherwise find the same place forever.
  for (size_t at = want_error.find(c.line); !c.line.empty() && at != std::string::npos;
       at = want_error.find(c.line, at + text.size())) {
    want_error.replace(at, c.line.size(), text);
  }
  SenderRecorder rec;
  sensor::SensorMid mid(Source("sensor"), rec.Fn());
  auto line = FileLine(text);
  Status s = mid.Handle(line);
  if (want_error.empty()) {
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().text();
    // The callback is asked exactly once per accepted line, even with an empty key, which the
    // recorder turns into 2166136261 mod 5 = 1.
    EXPECT_EQ(rec.keys, std::vector<std::string>{c.want_key});
    EXPECT_NE(line.GetOutIndex(), source::kNoSender);
  } else {
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().text(), want_error);
    // A bad line is rejected before any sender is asked for.
    EXPECT_TRUE(rec.keys.empty());
  }
  EXPECT_TRUE(line.GetContent().SharesChunkWith(line.OriginData().Content));
  EXPECT_EQ(line.content(), text);
}

INSTANTIATE_TEST_SUITE_P(Table, SensorRecords, ::testing::ValuesIn(testing::BothDecoders(kCases)),
                         [](const auto& info) {
                           return ferrow::testing::CaseName(info.param.index, kCases[info.param.index].line) +
                                  (info.param.walk ? "_walk" : "_tree");
                         });

TEST(SensorMid, KafkaKeysByPartition) {
  SenderRecorder rec;
  sensor::SensorMid mid(Source("sensor", "kafka"), rec.Fn());
  auto line = KafkaLine(R"({"distinct_id":"u1"})", 7);
  ASSERT_TRUE(mid.Handle(line).ok());
  // The partition becomes the key as text, and the distinct id is not used.
  EXPECT_EQ(rec.keys, std::vector<std::string>{"7"});
}

TEST(SensorMid, SameUserSameSender) {
  SenderRecorder rec;
  rec.senders = 7;
  sensor::SensorMid mid(Source("sensor"), rec.Fn());
  // Just n differs, so the two lines share one key and must share one of the seven senders.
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
