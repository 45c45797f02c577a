// `progress` on offset files written by a real transporter and on offset
// files that show the listing's rules.

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "integration_process/service.h"
#include "mock_process.h"

namespace ferrow::tools_test {
namespace {

namespace fs = std::filesystem;
using integration_process::Installation;
using integration_process::WaitFor;
using json = nlohmann::json;

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class Progress : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const char* role : {"ferrow", "transporter"}) std::cerr << "---- " << role << ".log\n" << in_.Log(role);
    }
  }
  // One folder per source under runtime/meta, named by its id.
  fs::path OffsetFile(const std::string& id) const { return in_.runtime() / "meta" / id / "offset.json"; }
  void WriteOffsetFile(const std::string& id, const std::string& content) const {
    fs::create_directories(OffsetFile(id).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before a command is started.
    std::ofstream(OffsetFile(id)) << content;
  }
  // A tracked file's record as the transporter writes it.
  static json Record(const fs::path& file, json offsets, const std::string& updated) {
    // Size, Latest and CurrentMax stay 0 in these records. The percentages expected below
    // therefore rest on the ranges in Offsets and the size of the file on disk.
    return {{"Offsets", std::move(offsets)}, {"Latest", 0},     {"CurrentMax", 0},     {"Size", 0},
            {"Fname", file.string()},        {"Inode", "1_2"}, {"LastUpdated", updated}};
  }
  // No process listens on this port. The file is there because progress gives up with exit code 1
  // when it cannot read a port number, as NoTransporterPortListsNothing checks.
  void FakeRunningTransporter() const {
    fs::create_directories(in_.runtime());
    std::ofstream(in_.runtime() / "transporter.port") << 23456;
  }

  Installation in_;
};

TEST_F(Progress, RealTransporterOffsetFileSharesAndCheckfile) {
  in_.WriteConf();
  // Append's result serves as the offset expected once the whole file has been read.
  const int64_t a = in_.Append("a.log", 0, 300);
  ASSERT_EQ(in_.Ferrow({"start"}).exit_code, 0);
  ASSERT_TRUE(in_.WaitServiceUp());
  // Waiting for the first 300 events before b.log is written fixes the order of the two updates,
  // and with it the order of the listing.
  ASSERT_TRUE(WaitFor([&] { return in_.Accepted() == 300; }));
  // b.log is written later, so it is the most recently updated file.
  const int64_t b = in_.Append("b.log", 300, 100);
  ASSERT_TRUE(WaitFor([&] { return in_.Accepted() == 400; }));
  const fs::path fa = in_.logs() / "a.log";
  const fs::path fb = in_.logs() / "b.log";
  // The receiver may have accepted the events before the offset file records them, so the command
  // is repeated until it reports the end of b.log. Without this wait the single runs below could
  // see an older offset.
  ASSERT_TRUE(WaitFor([&] {
    const auto r = in_.Ferrow({"progress", "--checkfile", fb.string()});
    return r.out == fb.string() + "\toffset[" + std::to_string(b) + "]\n";
  })) << ferrow::testing::TempDir::Read(OffsetFile("app1"));

  auto r = in_.Ferrow({"progress"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, fa.string() + "\t100.0%\n" + fb.string() + "\t100.0%\n");
  r = in_.Ferrow({"progress", "--checkfile", fa.string()});
  EXPECT_EQ(r.out, fa.string() + "\toffset[" + std::to_string(a) + "]\n");
  r = in_.Ferrow({"progress", "--checkfile", (in_.logs() / "never.log").string()});
  // This message is expected without a line break at its end, unlike the offset lines above.
  EXPECT_EQ(r.out, "file " + (in_.logs() / "never.log").string() + " not load or not exist");
  EXPECT_EQ(in_.Ferrow({"stop"}).exit_code, 0);
}

TEST_F(Progress, ListingRulesPerSourceInConfigurationOrder) {
  // "second" stands before "first" so that a listing sorted by id would fail. never_ran gets no
  // offset file at all, and the patterns match nothing, so the listing has to come from the offset
  // files alone.
  in_.WriteConf({{"datasource",
                  {{{"app_id", "second"}, {"type", "file"}, {"file_patterns", {"/nonexistent/*.log"}}},
                   {{"app_id", "first"}, {"type", "file"}, {"file_patterns", {"/nonexistent/*.log"}}},
                   {{"app_id", "broken"}, {"type", "file"}, {"file_patterns", {"/nonexistent/*.log"}}},
                   {{"app_id", "never_ran"}, {"type", "file"}, {"file_patterns", {"/nonexistent/*.log"}}}}}});
  FakeRunningTransporter();
  const fs::path quarter = in_.logs() / "quarter.log";
  const fs::path shrunk = in_.logs() / "shrunk.log";
  const fs::path gone = in_.logs() / "gone.log";
  const fs::path empty = in_.logs() / "empty-ranges.log";
  // The real sizes are the divisors: 1000 bytes for quarter.log and 100 for shrunk.log. gone.log
  // and empty-ranges.log are named in the records but never created.
  std::ofstream(quarter) << std::string(1000, 'x');
  std::ofstream(shrunk) << std::string(100, 'x');
  // Listed oldest update first; a gap counts, a file that shrank exceeds 100,
  // a vanished file is left out unless nothing of it was delivered.
  json second = {
      {quarter.string(), Record(quarter, {{{"Start", 0}, {"End", 200}}, {{"Start", 950}, {"End", 1000}}},
                                "2024-01-01T00:00:03Z")},
      {shrunk.string(), Record(shrunk, {{{"Start", 0}, {"End", 150}}}, "2024-01-01T00:00:01Z")},
      {gone.string(), Record(gone, {{{"Start", 0}, {"End", 10}}}, "2024-01-01T00:00:02Z")},
      {empty.string(), Record(empty, json::array(), "2024-01-01T00:00:04.5Z")},
  };
  // An offset file is one line of JSON followed by a line with "fname". By LastUpdated the order
  // is shrunk (:01), gone (:02), quarter (:03), empty (:04.5), which differs from the order in
  // which the records are given above.
  WriteOffsetFile("second", second.dump() + "\nfname\n");
  const fs::path one = in_.logs() / "one.log";
  std::ofstream(one) << std::string(1000, 'y');
  WriteOffsetFile("first", json{{one.string(), Record(one, {{{"Start", 0}, {"End", 250}}}, "2024-01-01T00:00:00Z")}}
                                   .dump() +
                               "\nfname\n");
  // Valid JSON with the wrong type for Offsets. It has to be logged as an unmarshal failure
  // without ending the listing or changing the exit code.
  WriteOffsetFile("broken", R"({"x": {"Offsets": "not a list"}})" "\nfname\n");

  const auto r = in_.Ferrow({"progress"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // quarter.log has 200 + 50 = 250 of 1000 bytes delivered, 25.0%; shrunk.log has 150 of 100,
  // 150.0%. empty-ranges.log has no ranges and shows a plain 0%. one.log carries the oldest date
  // of all but comes last, because sorting by date stays within a source.
  EXPECT_EQ(r.out, shrunk.string() + "\t150.0%\n" + quarter.string() + "\t25.0%\n" + empty.string() + "\t0%\n" +
                       one.string() + "\t25.0%\n");
  const std::string log = in_.Log("ferrow");
  EXPECT_TRUE(Has(log, "unmarshal offset fail: ")) << log;
  EXPECT_TRUE(Has(log, "This PipeLine currently has no consumption.")) << log;
  EXPECT_FALSE(fs::exists(in_.runtime() / "meta" / "never_ran")) << "progress creates nothing";
}

TEST_F(Progress, NoTransporterPortListsNothing) {
  in_.WriteConf();
  const fs::path f = in_.logs() / "a.log";
  // The record alone would be listed as 0%, like empty-ranges.log above, so the empty output is
  // due to the port file that is not there.
  WriteOffsetFile("app1", json{{f.string(), Record(f, json::array(), "2024-01-01T00:00:00Z")}}.dump() + "\nfname\n");
  const auto r = in_.Ferrow({"progress"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string log = in_.Log("ferrow");
  EXPECT_TRUE(Has(log, "read transporter port number from " + (in_.runtime() / "transporter.port").string() +
                           " fail: "))
      << log;
  EXPECT_TRUE(Has(log, "invalid transporter port -1")) << log;
}

// Commits `positions` (partition -> next offset) for `group` as a consumer of
// that group would.
void Commit(const std::string& bootstrap, const std::string& group, const std::string& topic,
            const std::vector<std::pair<int32_t, int64_t>>& positions) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  ASSERT_EQ(rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof(err)), RD_KAFKA_CONF_OK);
  ASSERT_EQ(rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof(err)), RD_KAFKA_CONF_OK);
  // On success the new handle takes over conf, which is why conf is not destroyed here.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
  ASSERT_NE(rk, nullptr) << err;
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(positions.size()));
  // The add call returns the new list element, whose offset is then filled in. The value is the
  // next offset to read: 5 means that records 0 to 4 are done.
  for (const auto& [p, o] : positions) rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = o;
  // The last argument 0 makes the commit synchronous, so the offsets are stored before progress
  // asks for them.
  EXPECT_EQ(rd_kafka_commit(rk, list, 0), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(list);
  rd_kafka_destroy(rk);
}

// Removes the colour sequences, so the table's column widths can be compared as plain text.
std::string StripColours(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST_F(Progress, KafkaSourcesListCommittedOffsetsAndLagAndReturn) {
  kafkamock::MockProcess mock(FERROW_KAFKA_MOCK_BIN);
  ASSERT_EQ(mock.Command("create t 3"), "ok");
  // Record n goes to partition n % 3: high watermarks 7, 7 and 6.
  ASSERT_EQ(mock.Command("produce t 0 20 100"), "ok");
  // Partition 2 gets no commit. The table shows it with offset -1 and all its 6 records as lag,
  // while partition 0 has 7 - 5 = 2 and partition 1 has 7 - 7 = 0.
  Commit(mock.Bootstrap(), "g", "t", {{0, 5}, {1, 7}});
  // Builds a Kafka source for topic t and group g; the id and the broker address are all that
  // differs between the two sources.
  const auto kafka = [&](const std::string& id, const std::string& brokers) {
    return json{{"app_id", id}, {"type", "kafka"}, {"topic", "t"}, {"brokers", {brokers}}, {"consumer_group", "g"}};
  };
  // A source whose cluster cannot be reached ends its own listing only.
  in_.WriteConf({{"datasource",
                  {kafka("k1", mock.Bootstrap()),
                   kafka("k2", "127.0.0.1:1"),
                   {{"app_id", "files"}, {"type", "file"}, {"file_patterns", {"/nonexistent/*.log"}}}}}});
  // The file source at the end needs the port file. Standing after the unreachable cluster, it
  // also shows that the listing goes on.
  FakeRunningTransporter();
  const fs::path f = in_.logs() / "a.log";
  WriteOffsetFile("files", json{{f.string(), Record(f, json::array(), "2024-01-01T00:00:00Z")}}.dump() + "\nfname\n");

  const auto start = std::chrono::steady_clock::now();
  const auto r = in_.Ferrow({"progress"}, std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The bound shows that the command returns by itself although one broker never answers.
  EXPECT_LT(took, std::chrono::seconds(40));
  // This cluster does not describe groups: the member columns stay empty.
  const std::string table =
      "Partition  Offset  LogSize  Lag  ClientID  Host\n"
      "0          5       7        2\n"
      "1          7       7        0\n"
      "2          -1      6        6\n";
  const std::string out = StripColours(r.out);
  // An assertion, as the substr call below would throw if the output were shorter than the table.
  ASSERT_EQ(out.substr(0, table.size()), table) << out;
  const std::string rest = out.substr(table.size());
  EXPECT_TRUE(Has(rest, "ClientID and Host unknown: the description of group g failed: ")) << rest;
  EXPECT_TRUE(Has(rest, "connect to kafka error:")) << rest;
  // The text before the path is the end of the Kafka error line, so the file's entry follows it
  // directly.
  EXPECT_TRUE(Has(rest, " \n" + f.string() + "\t0%\n")) << rest;
  // Checked on the raw output, since the colours are already gone from `out`.
  EXPECT_TRUE(Has(r.out, "\x1b[4;32mPartition\x1b[0m")) << r.out;
}

}  // namespace
}  // namespace ferrow::tools_test
