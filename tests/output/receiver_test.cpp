// ferrow-receiver's own contract: what it refuses, rejects and stores, the app
// id check, the data check and the fault schedule.
#include <gtest/gtest.h>

#include <zlib.h>

#include "output/receiver_process.h"

namespace ferrow::testing {
namespace {

using nlohmann::json;

// Checks a real receiver process over HTTP: tests post batches, then compare the JSON answers with
// the counters from Stats and the files read by ReadData. Each test gets its own fixture object
// and so its own process and data directory, which is why counters can be compared with exact
// totals. The process accepts the app ids a and b.
class Receiver : public ::testing::Test {
 protected:
  json Post(const std::string& path, const std::string& body, const httplib::Headers& headers,
            const char* type = "application/json", int* status = nullptr) {
    httplib::Client c("127.0.0.1", rcv_.port());
    auto res = c.Post(path.c_str(), headers, body, type);
    if (!res) throw std::runtime_error("request failed");
    if (status) *status = res->status;
    // Parsing without exceptions yields a discarded value for a body that is not JSON, so callers
    // interested only in the status can still use this helper.
    return json::parse(res->body, nullptr, false);
  }

  ReceiverProcess rcv_{FERROW_RECEIVER_BIN, {"--appids", "a,b"}};
};

TEST_F(Receiver, RefusesBatchesItCannotDecodeWithANonZeroCode) {
  struct Case {
    const char* name;
    std::string body;
    httplib::Headers headers;
  } cases[] = {
      {"corrupt gzip", "not gzip at all", {{"appid", "a"}, {"compress", "gzip"}}},
      {"not JSON", "[{\"a\":1}", {{"appid", "a"}, {"compress", "none"}}},
      {"not an array", R"({"a":1})", {{"appid", "a"}, {"compress", "none"}}},
      {"no app id", R"([{"a":1}])", {{"compress", "none"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = Post("/ferrow", c.body, c.headers);
    // The reason for refusal is not pinned to a number; any code but 0 counts as refused.
    EXPECT_NE(answer["code"].get<int>(), 0);
  }
  const json stats = rcv_.Stats();
  // One refusal per table row. The row without an app id has a well-formed body, yet its record is
  // not accepted either.
  EXPECT_EQ(stats["batches_refused"], 4);
  EXPECT_EQ(stats["records_accepted"], 0);
}

TEST_F(Receiver, RejectsBadRecordsAndStoresTheRestByAppId) {
  const std::string body =
      R"([{"#account_id":"x","#app_id":"b","properties":{"p":1.50}} , 3, {"#time":5},)"
      R"( {"properties":[]}, {"#distinct_id":{}}, {"#event_name":"e"}])";
  // No appid header is sent: custom_appid makes the receiver take the id from each record's
  // "#app_id".
  const json answer = Post("/ferrow", body, {{"custom_appid", "true"}, {"compress", "none"}});
  EXPECT_EQ(answer["code"], 0);
  // Of six elements the first and last pass. The number 3, the record with only "#time", the one
  // whose properties is an array and the one whose "#distinct_id" is an object are rejected,
  // without failing the batch.
  EXPECT_EQ(answer["accepted"], 2);
  EXPECT_EQ(answer["rejected"], 4);
  // Exact bytes; records without "#app_id" go to the default app id.
  EXPECT_EQ(rcv_.ReadData("b"), "{\"#account_id\":\"x\",\"#app_id\":\"b\",\"properties\":{\"p\":1.50}}\n");
  EXPECT_EQ(rcv_.ReadData("ferrow_default_appid"), "{\"#event_name\":\"e\"}\n");
}

TEST_F(Receiver, ChecksAppIdsAndDebugRecords) {
  httplib::Client c("127.0.0.1", rcv_.port());
  struct AppCase {
    const char* query;
    int code;
  } apps[] = {{"/check_appid?appid=a", 0}, {"/check_appid?appid=b", 0}, {"/check_appid?appid=c", 1},
              {"/check_appid", 1}};
  for (const auto& a : apps) {
    SCOPED_TRACE(a.query);
    auto res = c.Get(a.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // An unknown or absent app id is still answered with HTTP 200; only the code in the body tells
    // the result.
    EXPECT_EQ(json::parse(res->body)["code"], a.code);
  }
  struct DebugCase {
    const char* form;
    int level;
  } debug[] = {
      {"source=server&appid=a&dryRun=1&data=%7B%22%23event_name%22%3A%22e%22%7D", 0},
      {"source=server&appid=a&dryRun=1&data=%7Bbroken", 2},
      {"source=server&appid=a&dryRun=1&data=%7B%22%23time%22%3A1%7D", 2},
      {"source=server&appid=zz&dryRun=1&data=%7B%7D", 1},
  };
  for (const auto& d : debug) {
    SCOPED_TRACE(d.form);
    const json answer = Post("/data_debug", d.form, {}, "application/x-www-form-urlencoded");
    // Level 0 is a good record, 2 a record that is broken or lacks what the receiver requires, and
    // 1 an app id outside the --appids list, as with zz.
    EXPECT_EQ(answer["errorLevel"], d.level);
  }
  EXPECT_EQ(rcv_.Stats()["records_accepted"], 0);  // the data check stores nothing
}

TEST_F(Receiver, InjectsFaultsIntoTheGivenShareOfRequests) {
  rcv_.SetFault({{"kind", "status"}, {"status", 503}, {"share", 0.5}});
  std::vector<int> statuses;
  for (int i = 0; i < 6; ++i) {
    int status = 0;
    Post("/ferrow", R"([{"a":1}])", {{"appid", "a"}}, "application/json", &status);
    statuses.push_back(status);
  }
  // A share of 0.5 is a fixed pattern rather than a random draw: the first request passes and
  // every second one fails, so the exact sequence can be compared.
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 200, 503, 200, 503}));
  EXPECT_EQ(rcv_.Stats()["faults_injected"]["status"], 3);
  // A request answered with the injected 503 stores nothing, so six posts of one record leave
  // three accepted.
  EXPECT_EQ(rcv_.Stats()["records_accepted"], 3);

  httplib::Client c("127.0.0.1", rcv_.port());
  // Posted directly because SetFault throws on any status but 200, and this test wants to see the
  // 400.
  auto bad = c.Post("/fault", R"({"kind":"explode"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  rcv_.SetFault({{"kind", "none"}});
  int status = 0;
  Post("/ferrow", R"([{"a":1}])", {{"appid", "a"}}, "application/json", &status);
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace ferrow::testing
