// The rules of the pipeline through a whole runner: hooks and filters, app id
// routing, skip_error and restarts, with real files, a ferrow-receiver process
// and the offset file.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver_process.h"
#include "rig.h"

using namespace std::chrono_literals;

namespace ferrow::integration {
namespace {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A qv event of user u1 with `props` as its properties and, unless empty, `event` as its name.
std::string Ev(const std::string& event, const json& props) {
  json j = {{"#account_id", "u1"}, {"#type", "track"}, {"#time", "2024-01-01 00:00:00.000"}};
  if (!event.empty()) j["#event_name"] = event;
  j["properties"] = props;
  return j.dump();
}

int Seq(const std::string& record) { return json::parse(record)["properties"]["seq"].get<int>(); }

class PipelineRules : public RunnerRig {};

// Filters in both modes: the receiver holds exactly the lines the rules keep,
// byte for byte and in order; every dropped line is alerted and counted done,
// so a new runner on the same offsets sends only what is appended later.
TEST_F(PipelineRules, FiltersKeepExactlyWhatTheRulesSayAndDroppedLinesStayDone) {
  struct Case {
    const char* name;
    json filters;
    bool white;
    std::vector<std::string> lines;
    std::vector<size_t> kept;
  };
  const std::vector<Case> cases = {
      {"black list, string",
       json::array({{{"key", "#event_name"}, {"value", "login"}}}),
       false,
       {Ev("login", {{"seq", 0}}), Ev("logout", {{"seq", 1}}), Ev("", {{"seq", 2}})},
       {1, 2}},
      {"white list, string",
       json::array({{{"key", "#event_name"}, {"value", "login"}}}),
       true,
       {Ev("login", {{"seq", 0}}), Ev("logout", {{"seq", 1}}), Ev("", {{"seq", 2}})},
       {0}},
      {"regex on a dotted path",
       json::array({{{"key", "properties.page"}, {"value", "^/adm"}, {"type", "regex"}}}),
       false,
       {Ev("v", {{"seq", 0}, {"page", "/admin/x"}}), Ev("v", {{"seq", 1}, {"page", "/home"}}),
        Ev("v", {{"seq", 2}, {"page", "/x/admin"}})},
       {1, 2}},
      {"int64: the integer part counts",
       json::array({{{"key", "properties.level"}, {"value", 5}, {"type", "int64"}}}),
       false,
       {Ev("v", {{"seq", 0}, {"level", 5}}), Ev("v", {{"seq", 1}, {"level", 5.7}}),
        Ev("v", {{"seq", 2}, {"level", 6}}), Ev("v", {{"seq", 3}, {"level", -5}})},
       {2, 3}},
      {"boolean",
       json::array({{{"key", "properties.debug"}, {"value", true}, {"type", "boolean"}}}),
       false,
       {Ev("v", {{"seq", 0}, {"debug", true}}), Ev("v", {{"seq", 1}, {"debug", false}}), Ev("v", {{"seq", 2}})},
       {1, 2}},
      {"regex on the whole line",
       json::array({{{"is_whole", true}, {"value", "secret"}, {"type", "regex"}}}),
       false,
       {Ev("v", {{"seq", 0}, {"note", "top secret"}}), Ev("v", {{"seq", 1}, {"note", "public"}})},
       {1}},
      {"white list, any entry admits",
       json::array({{{"key", "#event_name"}, {"value", "login"}},
                    {{"key", "properties.level"}, {"value", 6}, {"type", "int64"}}}),
       true,
       {Ev("login", {{"seq", 0}, {"level", 1}}), Ev("logout", {{"seq", 1}, {"level", 6}}),
        Ev("logout", {{"seq", 2}, {"level", 1}})},
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase();
    ReceiverProcess rcv(LogDir().parent_path());
    ASSERT_TRUE(rcv.ok());
    const int64_t size = WriteLines("f.log", c.lines);
    const auto ds = Source(rcv.url(), {{"filters", c.filters}, {"white_filter", c.white}, {"interval_seconds", 1}});
    Start(ds);
    std::vector<std::string> want;
    for (size_t k : c.kept) want.push_back(c.lines[k]);
    ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == static_cast<int64_t>(want.size()); }))
        << rcv.Stats().dump();
    const size_t dropped = c.lines.size() - want.size();
    EXPECT_TRUE(WaitFor([&] { return AlertsContaining("数据格式解析失败") == dropped; }, 10s));
    EXPECT_TRUE(WaitCommitted("f.log", size));
    EXPECT_EQ(StopAndReadOffsets().at(Path("f.log")), size);
    EXPECT_EQ(rcv.Records("app1"), want);

    // A new runner on the same offsets: only the line appended now arrives.
    const std::string sentinel = c.lines[c.kept[0]];
    const int64_t size2 = WriteLines("f.log", {sentinel});
    want.push_back(sentinel);
    Start(ds);
    ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == static_cast<int64_t>(want.size()); }))
        << rcv.Stats().dump();
    EXPECT_TRUE(WaitCommitted("f.log", size2));
    EXPECT_EQ(StopAndReadOffsets().at(Path("f.log")), size2);
    EXPECT_EQ(rcv.Records("app1"), want) << "lines sent again after the restart";
    ClearAlerts();
  }
}

bool IsUuidV1(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

std::vector<std::string> TopKeys(const std::string& record) {
  std::vector<std::string> keys;
  const ordered_json j = ordered_json::parse(record);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every hook at once, then a white list on the marker the hooks added (the
// filter sees the rewritten event). What the receiver stores: "#app_id" and
// unknown top-level keys gone, a new version-1 UUID in each event, the marker
// in the properties, number texts and HTML characters exactly as written,
// the reserved keys in their fixed order.
TEST_F(PipelineRules, HooksRewriteEventsExactlyAndTheFilterSeesTheResult) {
  ReceiverProcess rcv(dir());
  ASSERT_TRUE(rcv.ok());
  const std::vector<std::string> lines = {
      R"({"#account_id":"u1","#app_id":"x","#type":"track","#time":"2024-01-01 00:00:00.000","#event_name":"view","#zone_offset":8,"properties":{"seq":0,"price":1.50,"big":12345678901234567890,"html":"<a&b>"}})",
      R"({"#distinct_id":123,"#event_name":"e","properties":{"seq":1}})",
      R"({"#account_id":"u2","#uuid":"given","properties":null,"#event_name":"e2"})",
      R"({"#account_id":"u3","#time":5,"properties":{"seq":3}})",  // "#time" must be text: rejected
  };
  const int64_t size = WriteLines("h.log", lines);
  Start(Source(rcv.url(), {{"flush_appid", true},
                           {"add_uuid", true},
                           {"data_source_marker", "edge-1"},
                           {"white_filter", true},
                           {"filters", json::array({{{"key", "properties.norvane_source_marker"}, {"value", "edge-1"}}})},
                           {"interval_seconds", 1}}));
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == 3; })) << rcv.Stats().dump();
  EXPECT_TRUE(WaitFor([&] { return AlertSeen("数据格式解析失败，原始数据[" + lines[3]); }, 10s));
  EXPECT_TRUE(WaitCommitted("h.log", size));
  EXPECT_EQ(StopAndReadOffsets().at(Path("h.log")), size);

  std::map<std::string, std::string> by_user;  // "#account_id" or "#distinct_id" -> record
  std::set<std::string> uuids;
  for (const auto& r : rcv.Records("app1")) {
    const auto j = json::parse(r);
    ASSERT_TRUE(j.contains("#uuid")) << r;
    EXPECT_TRUE(IsUuidV1(j["#uuid"])) << r;
    uuids.insert(j["#uuid"]);
    EXPECT_EQ(j["properties"]["norvane_source_marker"], "edge-1") << r;
    EXPECT_FALSE(j.contains("#app_id")) << r;
    EXPECT_EQ(r.find("\\u00"), std::string::npos) << "no escaping of <, > and &: " << r;
    by_user[j.contains("#account_id") ? j["#account_id"].get<std::string>() : j["#distinct_id"].get<std::string>()] = r;
  }
  EXPECT_EQ(uuids.size(), 3u);
  EXPECT_FALSE(uuids.count("given"));
  ASSERT_EQ(by_user.size(), 3u);

  const std::string& r0 = by_user["u1"];
  EXPECT_EQ(TopKeys(r0), (std::vector<std::string>{"#account_id", "#uuid", "#type", "#time", "#event_name", "properties"}));
  EXPECT_NE(r0.find(R"("price":1.50)"), std::string::npos) << r0;
  EXPECT_NE(r0.find(R"("big":12345678901234567890)"), std::string::npos) << r0;
  EXPECT_NE(r0.find(R"("html":"<a&b>")"), std::string::npos) << r0;
  EXPECT_EQ(r0.find("zone_offset"), std::string::npos) << r0;

  const std::string& r1 = by_user["123"];
  EXPECT_EQ(TopKeys(r1), (std::vector<std::string>{"#distinct_id", "#uuid", "#event_name", "properties"}));
  EXPECT_NE(r1.find(R"("#distinct_id":"123")"), std::string::npos) << r1;

  const std::string& r2 = by_user["u2"];
  EXPECT_EQ(TopKeys(r2), (std::vector<std::string>{"#account_id", "#uuid", "#event_name", "properties"}));
  EXPECT_EQ(json::parse(r2)["properties"], (json{{"norvane_source_marker", "edge-1"}}));
}

// number_to_string admits numbers in "#uuid", "#ip" and "#first_check_id" and
// writes them as texts when the event is re-encoded; without it such a line
// is rejected, alerted and committed.
TEST_F(PipelineRules, NumberToStringDecidesWhetherNumericIdsPass) {
  const std::string line = R"({"#account_id":"u","#uuid":12345,"#ip":10,"#first_check_id":7.0,"properties":{"seq":0}})";
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "number_to_string on" : "number_to_string off");
    NewCase();
    ReceiverProcess rcv(LogDir().parent_path());
    ASSERT_TRUE(rcv.ok());
    const std::string ok_line = Ev("ok", {{"seq", 1}});
    const int64_t size = WriteLines("n.log", {line, ok_line});
    Start(Source(rcv.url(), {{"number_to_string", on}, {"data_source_marker", "m"}, {"interval_seconds", 1}}));
    ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == (on ? 2 : 1); })) << rcv.Stats().dump();
    if (!on) {
      EXPECT_TRUE(WaitFor([&] { return AlertSeen("数据格式解析失败，原始数据[" + line); }, 10s));
    }
    EXPECT_TRUE(WaitCommitted("n.log", size));
    EXPECT_EQ(StopAndReadOffsets().at(Path("n.log")), size);
    const auto records = rcv.Records("app1");
    ASSERT_EQ(records.size(), on ? 2u : 1u);
    if (on) {
      const auto j = json::parse(json::parse(records[0])["#account_id"] == "u" ? records[0] : records[1]);
      EXPECT_EQ(j["#uuid"], "12345");
      EXPECT_EQ(j["#ip"], "10");
      EXPECT_EQ(j["#first_check_id"], "7.0");
    }
    ClearAlerts();
  }
}

// Two data sources in one process with different markers (one from the
// environment): each keeps its own.
TEST_F(PipelineRules, EachDataSourceKeepsItsOwnSourceMarker) {
  ReceiverProcess rcv(dir());
  ASSERT_TRUE(rcv.ok());
  ::setenv("FERROW_IT_MARKER", "from-env", 1);
  testing::TempDir other;
  std::filesystem::create_directories(other / "logs");
  WriteLines("a.log", {Ev("a", {{"seq", 0}}), Ev("a", {{"seq", 1}})});
  {
    std::ofstream out(other / "logs" / "b.log");
    out << Ev("b", {{"seq", 0}}) << "\n" << Ev("b", {{"seq", 1}}) << "\n";
  }
  Start(Source(rcv.url(), {{"app_id", "appa"}, {"data_source_marker", "marker-a"}, {"interval_seconds", 1}}));
  auto ds_b = Source(rcv.url(), {{"app_id", "appb"},
                                 {"data_source_marker", "marker-b"},
                                 {"data_source_marker_from_env", "FERROW_IT_MARKER"},
                                 {"interval_seconds", 1},
                                 {"file_patterns", {(other / "logs" / "*.log").string()}}});
  sync::CancelToken token_b;
  runner::Settings s;
  s.sender_tick = 20ms;
  auto runner_b = std::make_unique<runner::Runner>(s);
  ASSERT_TRUE(runner_b->Run(token_b, ds_b, (other / "meta").string()).ok());
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == 4; })) << rcv.Stats().dump();
  token_b.Cancel();
  StopAndReadOffsets();  // stops every registered runner
  runner_b.reset();
  ::unsetenv("FERROW_IT_MARKER");
  for (const auto& r : rcv.Records("appa")) EXPECT_EQ(json::parse(r)["properties"]["norvane_source_marker"], "marker-a");
  for (const auto& r : rcv.Records("appb")) EXPECT_EQ(json::parse(r)["properties"]["norvane_source_marker"], "from-env");
  EXPECT_EQ(rcv.Records("appa").size(), 2u);
  EXPECT_EQ(rcv.Records("appb").size(), 2u);
}

// App ids named in the data: with appid_in_data the request says
// "custom_appid" and each event is filed under its own "#app_id"; with an
// app pipe each event is routed by its property and re-encoded with the
// routed "#app_id".
TEST_F(PipelineRules, AppIdsFromTheDataAndTheAppPipeRouteEachEvent) {
  {
    SCOPED_TRACE("appid_in_data");
    NewCase();
    ReceiverProcess rcv(LogDir().parent_path());
    ASSERT_TRUE(rcv.ok());
    std::vector<std::string> lines, want_a, want_b;
    for (int i = 0; i < 40; ++i) {
      json j = json::parse(Ev("v", {{"seq", i}}));
      j["#app_id"] = i % 2 ? "appA" : "appB";
      lines.push_back(j.dump());
      (i % 2 ? want_a : want_b).push_back(lines.back());
    }
    const int64_t size = WriteLines("a.log", lines);
    Start(Source(rcv.url(), {{"appid_in_data", true}, {"meta_name", "indata"}, {"interval_seconds", 1}}));
    ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == 40; })) << rcv.Stats().dump();
    const auto last = rcv.Last("/ferrow");
    EXPECT_EQ(last["headers"].value("custom_appid", "<absent>"), "true");
    EXPECT_FALSE(last["headers"].contains("appid"));
    EXPECT_TRUE(WaitCommitted("a.log", size));
    EXPECT_EQ(StopAndReadOffsets().at(Path("a.log")), size);
    EXPECT_EQ(rcv.Records("appA"), want_a);  // one user: one sender, file order
    EXPECT_EQ(rcv.Records("appB"), want_b);
  }
  {
    SCOPED_TRACE("app_pipe");
    NewCase();
    ReceiverProcess rcv(LogDir().parent_path());
    ASSERT_TRUE(rcv.ok());
    struct Line {
      json channel;  // null: no channel property
      const char* app;
    };
    const Line table[] = {
        {"x", "appA"}, {7, "appA"}, {7.0, "appA"}, {"y", "appB"}, {"z", "appD"},
        {nullptr, "appD"}, {true, "appD"}, {"7", "appD"},
    };
    std::vector<std::string> lines;
    std::map<int, std::string> want;  // seq -> app id
    for (int i = 0; i < static_cast<int>(std::size(table)); ++i) {
      json props = {{"seq", i}};
      if (!table[i].channel.is_null()) props["channel"] = table[i].channel;
      json j = json::parse(Ev("v", props));
      j["#app_id"] = "given";  // routing replaces it
      lines.push_back(j.dump());
      want[i] = table[i].app;
    }
    const int64_t size = WriteLines("p.log", lines);
    Start(Source(rcv.url(), {{"app_pipe", {{"attribute", "channel"},
                                           {"id_map", {{"appA", json::array({"x", 7})}, {"appB", "y"}}},
                                           {"default", "appD"}}},
                             {"meta_name", "piped"},
                             {"interval_seconds", 1}}));
    const int64_t n = static_cast<int64_t>(lines.size());
    ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == n; })) << rcv.Stats().dump();
    EXPECT_EQ(rcv.Last("/ferrow")["headers"].value("custom_appid", "<absent>"), "true");
    EXPECT_TRUE(WaitCommitted("p.log", size));
    EXPECT_EQ(StopAndReadOffsets().at(Path("p.log")), size);
    std::map<int, std::string> got;
    for (const char* app : {"appA", "appB", "appD", "given"}) {
      for (const auto& r : rcv.Records(app)) {
        const auto j = json::parse(r);
        EXPECT_EQ(j["#app_id"], app) << r;
        got[j["properties"]["seq"].get<int>()] = app;
      }
    }
    EXPECT_EQ(got, want);
  }
}

// skip_error: a batch answered with a non-zero code is given up, alerted and
// counted delivered when skip_error is on; retried until accepted when off.
TEST_F(PipelineRules, SkipErrorGivesUpARefusedBatchOrRetriesIt) {
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip_error on" : "skip_error off");
    NewCase();
    ClearAlerts();
    ReceiverProcess rcv(LogDir().parent_path());
    ASSERT_TRUE(rcv.ok());
    ASSERT_TRUE(rcv.SetFault({{"kind", "code"}, {"code", 3}, {"count", 1}}));  // the first batch only
    std::vector<std::string> lines;
    for (int i = 0; i < 30; ++i) lines.push_back(Ev("v", {{"seq", i}}));
    const int64_t size = WriteLines("s.log", lines);
    // One user, batch 10, no time flush: the batches are lines 0-9, 10-19, 20-29.
    Start(Source(rcv.url(), {{"skip_error", skip}, {"batch", 10}, {"interval_seconds", 60}}));
    const int64_t want = skip ? 20 : 30;
    ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == want; })) << rcv.Stats().dump();
    EXPECT_TRUE(WaitCommitted("s.log", size));
    EXPECT_EQ(StopAndReadOffsets().at(Path("s.log")), size);
    EXPECT_EQ(rcv.Stat("data_requests"), skip ? 3 : 4) << rcv.Stats().dump();  // off: the refused batch once more
    std::vector<int> seqs;
    for (const auto& r : rcv.Records("app1")) seqs.push_back(Seq(r));
    std::vector<int> want_seqs;
    for (int i = skip ? 10 : 0; i < 30; ++i) want_seqs.push_back(i);
    EXPECT_EQ(seqs, want_seqs);
    const std::string alert = "Runner[app1] return code is 3, appid:app1";
    if (skip) {
      EXPECT_TRUE(WaitFor([&] { return AlertSeen(alert); }, 10s));
    } else {
      EXPECT_FALSE(AlertSeen(alert));
    }
  }
}

// Restart: a runner stopped while a file is half delivered, and a new runner
// on the same meta directory: every line arrives exactly once.
TEST_F(PipelineRules, RestartInTheMiddleLosesNothingAndSendsNothingTwice) {
  ReceiverProcess rcv(dir());
  ASSERT_TRUE(rcv.ok());
  ASSERT_TRUE(rcv.SetFault({{"kind", "delay"}, {"delay_ms", 40}}));  // slow enough to stop half-way
  const int n = 3000;
  std::vector<std::string> la, lb;
  for (int i = 0; i < n; ++i) {
    json j = json::parse(Ev("v", {{"seq", i}, {"pad", std::string(60, 'p')}}));
    j["#account_id"] = "user" + std::to_string(i % 17);  // many users: every sender busy, ranges out of order
    (i % 2 ? la : lb).push_back(j.dump());
  }
  const int64_t size_a = WriteLines("a.log", la);
  const int64_t size_b = WriteLines("b.log", lb);
  const auto ds = Source(rcv.url(), {{"batch", 20}});
  Start(ds);
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") >= 300; })) << rcv.Stats().dump();
  const auto first = StopAndReadOffsets();
  const int64_t committed = (first.count(Path("a.log")) ? first.at(Path("a.log")) : 0) +
                            (first.count(Path("b.log")) ? first.at(Path("b.log")) : 0);
  EXPECT_LT(committed, size_a + size_b) << "the first runner was meant to stop half-way";
  EXPECT_LT(rcv.Stat("records_accepted"), n);

  ASSERT_TRUE(rcv.SetFault({{"kind", "none"}}));
  Start(ds);
  ASSERT_TRUE(WaitCommitted("a.log", size_a)) << rcv.Stats().dump();
  ASSERT_TRUE(WaitCommitted("b.log", size_b)) << rcv.Stats().dump();
  const auto offsets = StopAndReadOffsets();
  EXPECT_EQ(offsets.at(Path("a.log")), size_a);
  EXPECT_EQ(offsets.at(Path("b.log")), size_b);
  std::map<int, int> times;
  const auto records = rcv.Records("app1");
  for (const auto& r : records) times[Seq(r)]++;
  EXPECT_EQ(times.size(), static_cast<size_t>(n)) << "lines lost";
  for (const auto& [seq, k] : times) EXPECT_EQ(k, 1) << "line " << seq << " sent " << k << " times";
  EXPECT_EQ(records.size(), static_cast<size_t>(n));
}


// A batch the receiver accepts while the runner is stopping: the stop waits
// for the sender's answer (within the output's grace), records the range and
// only then writes the final offset file, so the next runner does not send it
// again.
TEST_F(PipelineRules, ABatchAcceptedWhileStoppingIsNotSentAgain) {
  ReceiverProcess rcv(dir());
  ASSERT_TRUE(rcv.ok());
  ASSERT_TRUE(rcv.SetFault({{"kind", "delay"}, {"delay_ms", 1500}, {"count", 1}}));
  const int64_t size = WriteLines("d.log", {Ev("v", {{"seq", 0}})});
  const auto ds = Source(rcv.url(), {{"interval_seconds", 1}});
  Start(ds);
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("data_requests") == 1; }));  // the answer is 1.5 s away
  StopAndReadOffsets();
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == 1; }));
  Start(ds);
  WriteLines("d.log", {Ev("v", {{"seq", 1}})});
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") >= 2; }));
  EXPECT_TRUE(WaitCommitted("d.log", size + static_cast<int64_t>(Ev("v", {{"seq", 1}}).size()) + 1));
  StopAndReadOffsets();
  std::vector<int> seqs;
  for (const auto& r : rcv.Records("app1")) seqs.push_back(Seq(r));
  EXPECT_EQ(seqs, (std::vector<int>{0, 1})) << "the batch accepted while stopping was sent again";
}

// A receiver that never answers: the stop aborts the requests in flight and
// ends within its bound; the next runner sends those batches again (at most
// send_thread_num x batch lines twice) and loses nothing.
TEST_F(PipelineRules, AStopAgainstAReceiverThatNeverAnswersIsBounded) {
  ReceiverProcess rcv(dir());
  ASSERT_TRUE(rcv.ok());
  ASSERT_TRUE(rcv.SetFault({{"kind", "delay"}, {"delay_ms", 30000}}));
  const int n = 200, batch = 10, senders = 3;
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    json j = json::parse(Ev("v", {{"seq", i}}));
    j["#account_id"] = "user" + std::to_string(i % 30);  // every sender busy
    lines.push_back(j.dump());
  }
  const int64_t size = WriteLines("s.log", lines);
  const auto ds = Source(rcv.url(), {{"batch", batch}, {"send_thread_num", senders}});
  Start(ds);
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("data_requests") >= 2; })) << rcv.Stats().dump();
  const auto t0 = std::chrono::steady_clock::now();
  StopAndReadOffsets();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, runner::Settings{}.stop_bound) << "the stop waited for the receiver";

  ASSERT_TRUE(rcv.SetFault({{"kind", "none"}}));
  Start(ds);
  ASSERT_TRUE(WaitCommitted("s.log", size)) << rcv.Stats().dump();
  StopAndReadOffsets();
  // Answers of the aborted requests may still be counted by the receiver
  // later (it answers after 30 s): what it holds now is the lower bound.
  std::map<int, int> times;
  for (const auto& r : rcv.Records("app1")) times[Seq(r)]++;
  EXPECT_EQ(times.size(), static_cast<size_t>(n)) << "lines lost";
  int duplicates = 0;
  for (const auto& [seq, k] : times) duplicates += k - 1;
  EXPECT_LE(duplicates, senders * batch);
}

}  // namespace
}  // namespace ferrow::integration
