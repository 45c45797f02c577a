/*
 * Drives the qv middleware end to end: a line is decoded, checked, rewritten if the data source's
 * settings ask for it, and given a sender through a callback. Some tests use RunQv, which builds a
 * new middleware per line; others hold one middleware over several lines and read the keys from a
 * SenderRecorder. Tables and some single tests run each line once per decoder, since both must
 * give the same results. Output is compared as exact text, or parsed again where only the value
 * counts.
 */
#include "middleware/qv/qv.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "helpers.h"
#include "testing/case_name.h"

namespace ferrow::middleware {
namespace {

using testing::FileLine;
using testing::KafkaLine;
using testing::SenderRecorder;
using testing::Source;

// What one Handle call left behind. content is read back even after a rejection, and kind is
// kOther for an accepted line, so it means something only when ok is false.
struct Outcome {
  bool ok;
  std::string error;
  std::string content;
  int64_t out_idx;
  ErrorKind kind;
};

// Builds a new middleware for each call, so nothing it looks up or keeps carries over to the next
// one. The recorder is declared before the middleware because the callback from Fn holds a pointer
// to it, and it must live at least as long.
Outcome RunQv(const configurations::DataSourceConfig& cfg, std::string_view text, SenderRecorder* rec = nullptr) {
  SenderRecorder local;
  qv::QvMid mid(cfg, (rec ? rec : &local)->Fn());
  auto line = FileLine(text);
  Status s = mid.Handle(line);
  return {s.ok(), s.ok() ? "" : s.error().text(), line.GetContent().str(), line.GetOutIndex(),
          s.ok() ? ErrorKind::kOther : s.error().kind};
}

// ---- decoding: the type rules ----

struct TypeCase {
  std::string line;
  // With this set, numbers in #uuid, #ip and #first_check_id are accepted, while booleans, objects
  // and arrays there still fail. Without it the same #uuid 12 is rejected.
  bool number_to_string;
  std::string want_error;  // empty: accepted
};

// A row holding a number the tree cannot take, such as 1e400, reaches the walk in its tree run
// too. The bare string row runs once, because WithHugeNumber can extend just objects and arrays.
const TypeCase kTypeCases[] = {
    {R"({"#distinct_id":123})", false, ""},
    {R"({"#distinct_id":"u1","#account_id":1.50,"#event_id":-3})", false, ""},
    {R"({"#distinct_id":null,"properties":null})", false, ""},
    {R"({"#distinct_id":true})", false, "invalid distinct id"},
    {R"({"#distinct_id":{"a":1}})", false, "invalid distinct id"},
    {R"({"#distinct_id":[1]})", false, "invalid distinct id"},
    {R"({"#account_id":false})", false, "invalid account id"},
    {R"({"#event_id":[]})", false, "invalid event id"},
    // The ids are checked in a fixed order: event, account, distinct.
    {R"({"#distinct_id":true,"#account_id":true,"#event_id":true})", false, "invalid event id"},
    {R"({"#distinct_id":true,"#account_id":true})", false, "invalid account id"},
    {R"({"#time":1700000000})", false, "#time"},
    {R"({"#event_name":["a"]})", false, "#event_name"},
    {R"({"properties":5})", false, "properties"},
    {R"({"properties":[1]})", false, "properties"},
    {R"({"#uuid":12})", false, "#uuid"},
    {R"({"#uuid":12,"#ip":1,"#first_check_id":3.5})", true, ""},
    {R"({"#uuid":true})", true, "invalid UUID"},
    {R"({"#ip":{}})", true, "invalid IP"},
    {R"({"#first_check_id":[]})", true, "invalid first check id"},
    {R"({"#first_check_id":[],"#distinct_id":false})", true, "invalid distinct id"},
    {R"([{"#distinct_id":"u1"}])", false, "cannot decode event: array is not an object"},
    {R"("text")", false, "cannot decode event: string is not an object"},
    // Keys outside the event are not checked for type.
    {R"({"#zone_offset":8,"other":{"x":[true,null]}})", false, ""},
    // Valid JSON whose numbers do not fit a double or 64 bits.
    {R"({"properties":{"big":123456789012345678901234567890,"huge":1e400}})", false, ""},
    // A later member of the same name wins, whatever the types.
    {R"({"#distinct_id":7,"#distinct_id":"u2"})", false, ""},
    {R"({"#distinct_id":"u2","#distinct_id":8.50})", false, ""},
};

// Every case through both decoders.
class QvTypeRules : public ::testing::TestWithParam<testing::DecoderRun> {};

TEST_P(QvTypeRules, AcceptsOrRejects) {
  const auto& c = kTypeCases[GetParam().index];
  // The walk run decodes a longer line, with the huge number in front, so unchanged content is
  // compared with that line and not with the row's own text.
  const std::string line = testing::LineOf(c.line, GetParam().walk);
  auto cfg = Source();
  cfg.number_to_string = c.number_to_string;
  const auto out = RunQv(cfg, line);
  if (c.want_error.empty()) {
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.content, line) << "an unchanged event goes on byte for byte";
  } else {
    ASSERT_FALSE(out.ok);
    EXPECT_NE(out.error.find(c.want_error), std::string::npos) << out.error;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, QvTypeRules, ::testing::ValuesIn(testing::BothDecoders(kTypeCases)),
                         [](const auto& info) {
                           return ferrow::testing::CaseName(info.param.index, kTypeCases[info.param.index].line) +
                                  (info.param.walk ? "_walk" : "_tree");
                         });

// The key that picks the sender is the id's text as written, from either decoder.
TEST(QvMid, NumericIdsKeepTheirTextThroughBothDecoders) {
  // One middleware takes all four lines, so rec.keys grows in their order. The third line shows
  // two rules at once: the later -0.0e+1 replaces u2, and it keeps its sign and exponent. The last
  // has no distinct id and falls back to the account id 12.
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "tree");
    SenderRecorder rec;
    qv::QvMid mid(Source(), rec.Fn());
    for (const char* text : {R"({"#distinct_id":1.50})", R"({"#distinct_id":7,"#distinct_id":"u2"})",
                             R"({"#distinct_id":"u2","#distinct_id":-0.0e+1})", R"({"#account_id":12})"}) {
      auto line = FileLine(testing::LineOf(text, walk));
      ASSERT_TRUE(mid.Handle(line).ok()) << text;
    }
    EXPECT_EQ(rec.keys, (std::vector<std::string>{"1.50", "u2", "-0.0e+1", "12"}));
  }
}

// ---- lines that are not JSON ----

TEST(QvMid, RejectsLinesThatAreNotJSONWithContentAndOrigin) {
  // Faults also sit inside properties and under a key the event does not know, so values that are
  // merely skipped must be checked too.
  const char* cases[] = {
      "plain text\n",
      "{\"a\":1} x",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":-}",
      "{\"a\":.5}",
      "{\"a\":+1}",
      "{\"a\":1e}",
      "{\"a\":nul}",
      "{\"a\":tru}",
      "{\"a\":\"\\q\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"x}",
      "{\"a\":[1,2,]}",
      "{\"properties\":{\"x\":[1,{\"y\":fals}]}}",
      "{\"properties\":{\"x\":{\"y\":1,}}}",
      "{\"#distinct_id\":\"u\",\"zz\":[}",
      "{}}",
      "",
  };
  for (const char* text : cases) {
    const auto out = RunQv(Source(), text);
    ASSERT_FALSE(out.ok) << text;
    // The line appears twice, as current content and as origin. Nothing has rewritten it yet, so
    // both are the input, trailing newline included.
    EXPECT_EQ(out.error, std::string("error line content: ") + text + "  origin: " + text);
    EXPECT_EQ(out.kind, ErrorKind::kNotJson);
  }
}

// The checks above must agree with a full JSON parser for every input.
TEST(QvMid, AgreesWithATreeParserOnValidity) {
  const std::string cases[] = {
      R"({"a":"\u00e9\ud83d\ude00","b":[[],{},[{}]],"c":-0.0e+1,"d":0,"e":"\/"})",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xff\"}",
      R"({"a":"x"}{"b":1})",
      R"({"a":[1 2]})",
      R"({"a":{"b" : [ 1 , 2 ] } }  )",
      R"({"properties":{"a":"\ud800"}})",
      "{\"a\":1}\n",
      "{\"a\":1}\r\n",
      "  {\"a\":true}  ",
  };
  simdjson::dom::parser tree;
  for (const auto& text : cases) {
    simdjson::padded_string padded(text);
    simdjson::dom::element e;
    const bool tree_ok = !tree.parse(padded).get(e);
    const auto out = RunQv(Source(), text);
    // A line may also be rejected for its types, which says nothing about its syntax, so just
    // kNotJson counts as a verdict of invalid.
    const bool not_json = !out.ok && out.kind == ErrorKind::kNotJson;
    EXPECT_EQ(!not_json, tree_ok) << text << " -> " << out.error;
  }
}

// ---- hooks and re-encoding ----

TEST(QvMid, UnchangedLineKeepsItsBytesAndChunk) {
  SenderRecorder rec;
  qv::QvMid mid(Source(), rec.Fn());
  auto line = FileLine("{\"#distinct_id\":123,\"#zone_offset\":8,\"properties\":{\"a\":1.0}}\n");
  ASSERT_TRUE(mid.Handle(line).ok());
  // Sharing the chunk proves that no copy was made; equal bytes alone would not. The id stays a
  // number and the unknown #zone_offset stays too, both of which re-encoding would have changed.
  EXPECT_TRUE(line.GetContent().SharesChunkWith(line.OriginData().Content));
  EXPECT_EQ(line.content(), line.OriginData().Content.view());
}

TEST(QvMid, AddUUIDRewritesIdsAsTextAndReplacesAGivenUUID) {
  auto cfg = Source();
  cfg.add_uuid = true;
  const auto out = RunQv(cfg, R"({"#distinct_id":123,"#uuid":"old","#zone_offset":8,"#event_name":"e"})");
  ASSERT_TRUE(out.ok) << out.error;
  // Keys in the event's fixed order; the unknown top-level key is dropped.
  const std::string prefix = R"({"#distinct_id":"123","#uuid":")";
  // rfind from position 0 can match only at the start, so this is a prefix test. It must pass
  // before substr, which throws when the content is shorter than the prefix.
  ASSERT_EQ(out.content.rfind(prefix, 0), 0u) << out.content;
  const std::string uuid = out.content.substr(prefix.size(), 36);
  EXPECT_EQ(out.content, prefix + uuid + R"(","#event_name":"e"})");
  EXPECT_NE(uuid.find('-'), std::string::npos);
  EXPECT_NE(uuid, "old");

  const auto again = RunQv(cfg, R"({"#distinct_id":123})");
  EXPECT_NE(again.content, out.content) << "every event gets a new UUID";
}

TEST(QvMid, FlushAppIDDropsTheAppID) {
  auto cfg = Source();
  cfg.flush_appid = true;
  const auto out = RunQv(cfg, R"({"#app_id":"a1","#account_id":7,"#event_name":"login"})");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.content, R"({"#account_id":"7","#event_name":"login"})");
}

TEST(QvMid, ReencodingKeepsExactNumberTextAndDoesNotEscapeHTML) {
  // The first line is decoded by the tree parser, the second (a number past
  // 64 bits) by the walk; with and without an added member.
  const std::string common =
      R"("a":1.0,"b":1e3,"c":12345678901234567890,"d":-0.5E-3,"e":[1.10, {"f" : 2.50}],)"
      R"("h":"<a href='x'>&amp;</a>","n":null,"t":true)";
  const std::string want_common =
      R"("a":1.0,"b":1e3,"c":12345678901234567890,"d":-0.5E-3,"e":[1.10,{"f":2.50}],)"
      R"("h":"<a href='x'>&amp;</a>","n":null,"t":true)";
  // Starts with a comma so that it can follow the last member. At 30 digits it is past 64 bits,
  // whereas c in the common part, 12345678901234567890, still fits an unsigned 64-bit integer and
  // leaves the first line to the tree.
  const std::string big = R"(,"big":123456789012345678901234567890)";
  for (const std::string& extra : {std::string(), big}) {
    auto flush = Source();
    flush.flush_appid = true;
    const std::string line = R"({"#app_id":"x","#event_name":"<b>&","properties":{ )" + common + extra + "}}\n";
    const auto out = RunQv(flush, line);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.content, R"({"#event_name":"<b>&","properties":{)" + want_common + extra + "}}");

    auto marker = Source();
    marker.data_source_marker = "m<1>";
    const auto marked = RunQv(marker, line);
    ASSERT_TRUE(marked.ok) << marked.error;
    EXPECT_EQ(marked.content, R"({"#app_id":"x","#event_name":"<b>&","properties":{)" + want_common + extra +
                                  R"(,"norvane_source_marker":"m<1>"}})");
  }
}

TEST(QvMid, ReencodedTextsRoundTrip) {
  auto cfg = Source();
  cfg.flush_appid = true;
  const std::string line =
      R"({"#event_name":"q\"b\\s\n\t\u0001\u00e9é\/","properties":{"k\"ey":"v\u0000w","emoji":"\ud83d\ude00"}})";
  const auto out = RunQv(cfg, line);
  ASSERT_TRUE(out.ok) << out.error;
  simdjson::dom::parser p;
  simdjson::padded_string a(line), b(out.content);
  simdjson::dom::element ea, eb;
  ASSERT_FALSE(p.parse(a).get(ea));
  // Elements refer into their parser, and parsing again with p would invalidate ea. The wanted
  // values are therefore copied to strings, and the output gets a parser of its own.
  const std::string want_name(ea["#event_name"].get_string().value());
  const std::string want_props = simdjson::to_string(ea["properties"]);
  simdjson::dom::parser q;
  ASSERT_FALSE(q.parse(b).get(eb)) << out.content;
  EXPECT_EQ(std::string(eb["#event_name"].get_string().value()), want_name);
  EXPECT_EQ(simdjson::to_string(eb["properties"]), want_props);
}

TEST(QvMid, SourceMarkerIsAddedOncePerEventAndHeldPerDataSource) {
  ASSERT_EQ(setenv("FERROW_MW_TEST_MARKER", "from-env", 1), 0);
  auto a = Source();
  a.data_source_marker = "m1";
  // A variable that is set wins over the fixed marker, so b yields from-env and not m2. c names a
  // variable that must not exist in the test's environment, and so falls back to m3.
  auto b = Source();
  b.data_source_marker = "m2";
  b.data_source_marker_from_env = "FERROW_MW_TEST_MARKER";
  auto c = Source();
  c.data_source_marker = "m3";
  c.data_source_marker_from_env = "FERROW_MW_TEST_UNSET_VARIABLE";

  // The event already has a marker member in first place. It is removed and the new one goes last,
  // so x comes first in the results and the name occurs once.
  const std::string line = R"({"#distinct_id":"u","properties":{"norvane_source_marker":"old","x":1}})";
  EXPECT_EQ(RunQv(a, line).content, R"({"#distinct_id":"u","properties":{"x":1,"norvane_source_marker":"m1"}})");
  EXPECT_EQ(RunQv(b, line).content,
            R"({"#distinct_id":"u","properties":{"x":1,"norvane_source_marker":"from-env"}})");
  EXPECT_EQ(RunQv(c, line).content, R"({"#distinct_id":"u","properties":{"x":1,"norvane_source_marker":"m3"}})");
  // No properties, or null: the marker makes them.
  EXPECT_EQ(RunQv(a, R"({"#distinct_id":"u"})").content,
            R"({"#distinct_id":"u","properties":{"norvane_source_marker":"m1"}})");
  EXPECT_EQ(RunQv(a, R"({"properties":null})").content, R"({"properties":{"norvane_source_marker":"m1"}})");

  // The value is looked up once per data source and kept.
  SenderRecorder rec;
  qv::QvMid mid(b, rec.Fn());
  auto first = FileLine(R"({"#distinct_id":"u"})");
  ASSERT_TRUE(mid.Handle(first).ok());
  // The variable changes between two lines of one middleware. The second must still carry
  // from-env, so reading the environment per event would fail here.
  ASSERT_EQ(setenv("FERROW_MW_TEST_MARKER", "changed", 1), 0);
  auto second = FileLine(R"({"#distinct_id":"u"})");
  ASSERT_TRUE(mid.Handle(second).ok());
  EXPECT_EQ(second.content(), R"({"#distinct_id":"u","properties":{"norvane_source_marker":"from-env"}})");
  unsetenv("FERROW_MW_TEST_MARKER");
}

struct RouteCase {
  std::string properties;  // "" = no properties
  std::string want_app_id;
};

// Type counts as well as value: the number 7 matches whether written 7 or 7.0, but the text "7"
// does not and gets the default. So do unlisted values, other types, a missing attribute and
// missing properties.
const RouteCase kRouteCases[] = {
    {R"({"channel":"x"})", "A"}, {R"({"channel":7})", "A"},     {R"({"channel":7.0})", "A"},
    {R"({"channel":"z","other":1})", "B"}, {R"({"channel":"7"})", "D"}, {R"({"channel":"y"})", "D"},
    {R"({"channel":true})", "D"}, {R"({"channel":["x"]})", "D"}, {R"({"other":"x"})", "D"},
    {"", "D"},
};

class QvAppPipe : public ::testing::TestWithParam<size_t> {};

TEST_P(QvAppPipe, RoutesByTheAttributeThroughBothDecoders) {
  auto cfg = Source();
  configurations::AppPipe pipe;
  pipe.attribute = "channel";
  pipe.id_map["A"] = nlohmann::json::array({"x", 7});
  pipe.id_map["B"] = "z";
  pipe.default_ = "D";
  // The same mapping as prepared sets, with the number held as a double: 7.0 here stands for the
  // integer 7 in id_map.
  pipe.easy_map["A"] = {nlohmann::json("x"), nlohmann::json(7.0)};
  pipe.easy_map["B"] = {nlohmann::json("z")};
  cfg.app_pipe = pipe;
  const auto& c = kRouteCases[GetParam()];
  std::string written = R"({"#app_id":"given","#event_name":"e")";
  if (!c.properties.empty()) written += R"(,"properties":)" + c.properties;
  written += "}";
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "tree");
    const auto out = RunQv(cfg, testing::LineOf(written, walk));
    ASSERT_TRUE(out.ok) << out.error;
    simdjson::dom::parser p;
    // The tree parser can read the output of the walk run too: zz_huge is an unknown top-level
    // key, so re-encoding has dropped its 1e999.
    simdjson::padded_string padded(out.content);
    EXPECT_EQ(std::string(p.parse(padded)["#app_id"].get_string().value()), c.want_app_id) << out.content;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, QvAppPipe, ::testing::Range(size_t{0}, std::size(kRouteCases)),
                         [](const auto& info) {
                           const auto& c = kRouteCases[info.param];
                           return ferrow::testing::CaseName(info.param, c.properties.empty() ? "none" : c.properties);
                         });

TEST(QvMid, AppPipeWithoutPreparedSetsUsesTheIdMap) {
  auto cfg = Source();
  configurations::AppPipe pipe;
  pipe.attribute = "channel";
  pipe.id_map["A"] = nlohmann::json::array({"x", 7});
  pipe.default_ = "D";
  cfg.app_pipe = pipe;
  // With no easy_map the value 7 is matched against id_map itself. The line has no #app_id, so one
  // is added, in first place by the event's key order.
  EXPECT_EQ(RunQv(cfg, R"({"properties":{"channel":7}})").content,
            R"({"#app_id":"A","properties":{"channel":7}})");
}

// ---- indexing key and sender choice ----

TEST(QvMid, FileSourcesKeyByDistinctThenAccountID) {
  SenderRecorder rec;
  qv::QvMid mid(Source(), rec.Fn());
  const char* lines[] = {
      R"({"#distinct_id":"u1","#account_id":"a1"})",
      R"({"#account_id":"a1"})",
      R"({"#distinct_id":"","#account_id":42})",
      R"({"#event_name":"e"})",
      R"({"#distinct_id":123})",
      R"({"#distinct_id":"u1","#event_name":"other"})",
  };
  std::vector<int64_t> idx;
  for (const char* text : lines) {
    auto line = FileLine(text);
    ASSERT_TRUE(mid.Handle(line).ok()) << text;
    idx.push_back(line.GetOutIndex());
  }
  // An empty distinct id counts as missing, so the third line uses the account id, 42 as text. A
  // line with neither id still asks for a sender, with an empty key.
  EXPECT_EQ(rec.keys, (std::vector<std::string>{"u1", "a1", "42", "", "123", "u1"}));
  EXPECT_EQ(idx[0], idx[5]) << "one user's events go to one sender";
}

TEST(QvMid, KeyComesFromTheDecodedEventWhenTheLineIsRewritten) {
  auto cfg = Source();
  cfg.add_uuid = true;
  SenderRecorder rec;
  qv::QvMid mid(cfg, rec.Fn());
  auto line = FileLine(R"({"#distinct_id":"user-\u0041"})");
  ASSERT_TRUE(mid.Handle(line).ok());
  EXPECT_EQ(rec.keys, std::vector<std::string>{"user-A"});
  EXPECT_FALSE(line.GetContent().SharesChunkWith(line.OriginData().Content));
  EXPECT_TRUE(line.GetContent().padded());
}

TEST(QvMid, KafkaKeysByPartitionAndOtherTypesByNothing) {
  SenderRecorder rec;
  qv::QvMid kafka(Source("qv", "kafka"), rec.Fn());
  auto line = KafkaLine(R"({"#distinct_id":"u1"})", 3);
  ASSERT_TRUE(kafka.Handle(line).ok());
  qv::QvMid other(Source("qv", "http"), rec.Fn());
  // A file line goes to a middleware set up as http: the data source's type decides the key, not
  // the line's own, so the distinct id is ignored.
  auto line2 = FileLine(R"({"#distinct_id":"u1"})");
  ASSERT_TRUE(other.Handle(line2).ok());
  EXPECT_EQ(rec.keys, (std::vector<std::string>{"3", ""}));
}

TEST(QvMid, SenderErrorRejectsTheLine) {
  // The callback's error must come back as the line's own error, with no text added.
  qv::QvMid mid(Source("qv", "kafka"),
                [](std::string_view) -> Result<int64_t> { return Errorf("partition 3 has no sender"); });
  auto line = KafkaLine(R"({"#distinct_id":"u1"})", 3);
  Status s = mid.Handle(line);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "partition 3 has no sender");
}

}  // namespace
}  // namespace ferrow::middleware

namespace ferrow::middleware {
namespace {

// After an outsized line the parsers are cut back; lines keep being handled.
TEST(QvMid, HandlesLinesAfterAnOutsizedOne) {
  auto cfg = testing::Source();
  cfg.data_source_marker = "m";
  testing::SenderRecorder rec;
  qv::QvMid mid(cfg, rec.Fn());
  // The blob is 3 << 20 = 3145728 bytes. A short line between two such blobs makes one middleware
  // go from large to small and back, and the marker makes it encode each line anew as well.
  const std::string huge = R"({"#distinct_id":"u","properties":{"blob":")" + std::string(3 << 20, 'x') + "\"}}";
  for (const std::string& text : {huge, std::string(R"({"#distinct_id":"v","properties":{"n":1.0}})"), huge}) {
    auto line = testing::FileLine(text);
    ASSERT_TRUE(mid.Handle(line).ok());
    EXPECT_TRUE(line.content().ends_with(R"(,"norvane_source_marker":"m"}})")) << line.content().substr(0, 80);
  }
  EXPECT_EQ(rec.keys, (std::vector<std::string>{"u", "v", "u"}));
}

}  // namespace
}  // namespace ferrow::middleware
