// A runner built from a configuration reads real files through the file
// source and ships them to a ferrow-receiver process on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "configurations/ferrow_config.h"
#include "eventbus/alert_message.h"
#include "eventbus/eventbus.h"
#include "input/file/input.h"
#include "input/file/settings.h"
#include "middleware/middleware.h"
#include "offset/heapoffset/offsets_map.h"
#include "output/register.h"
#include "receiver_process.h"
#include "rig.h"
#include "runner/runner.h"
#include "testing/temp_dir.h"

using namespace std::chrono_literals;

namespace ferrow::integration {
namespace {

// `seq` is the number the tests check later: it travels in the record's properties, so a lost or
// repeated event can be told from its neighbours. dump() without an indent keeps the event on one
// line, as the line-based log needs; the caller adds the newline.
std::string Event(const std::string& user, int seq) {
  return nlohmann::json{{"#account_id", user},
                        {"#type", "track"},
                        {"#time", "2024-01-01 00:00:00.000"},
                        {"#event_name", "view"},
                        {"properties", {{"seq", seq}, {"page", "/home"}}}}
      .dump();
}

// Each test gets its own folder, token and runner. The token is not replaced once cancelled, so a
// test starts the runner once: Source, Run, then StopAndReadOffsets.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpProcess();
    std::filesystem::create_directories(dir_ / "logs");
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, which leaves the test body before its own stop. When
    // StopAndReadOffsets has already run, the same steps are repeated with no runner left.
    token_.Cancel();
    runner::Stop();
    runner_.reset();
  }

  // Writes `lines` events to logs/<name>; returns the file's size.
  int64_t WriteFile(const std::string& name, int lines, int first_seq = 0, const std::string& extra = "") {
    // Append mode lets a test grow a file that is already being read, as the 100 extra lines of
    // a.log do.
    std::ofstream out(dir_ / "logs" / name, std::ios::app);
    for (int i = 0; i < lines; ++i) out << Event("user" + std::to_string(i % 11), first_seq + i) << "\n";
    out << extra;
    // Closing flushes the stream; without it file_size could miss buffered bytes, and the returned
    // size would be too small to compare with an offset.
    out.close();
    return static_cast<int64_t>(std::filesystem::file_size(dir_ / "logs" / name));
  }

  configurations::DataSourceConfig Source(const std::string& url, nlohmann::json extra = {}) {
    nlohmann::json ds = {{"app_id", "app1"},
                         {"data_type", "qv"},
                         {"type", "file"},
                         {"file_patterns", {(dir_ / "logs").string() + "/*.log"}}};
    // Keys in `extra` replace those above or are added to them. The default `{}` is a JSON null,
    // not an object, hence the is_object check.
    for (auto it = extra.begin(); extra.is_object() && it != extra.end(); ++it) ds[it.key()] = it.value();
    auto cfg = configurations::ParseFerrowConfig(nlohmann::json{{"push_url", url}, {"datasource", {ds}}}.dump());
    EXPECT_TRUE(cfg.ok()) << (cfg ? "" : cfg.error().message);
    return cfg->datasource.at(0);
  }

  void Run(const configurations::DataSourceConfig& ds) {
    runner::Settings s;
    s.sender_tick = 20ms;
    runner_ = std::make_unique<runner::Runner>(s);
    auto st = runner_->Run(token_, ds, (dir_ / "meta").string());
    // ASSERT_TRUE needs a function returning void, so a failed start is reported here and not
    // handed back to the test.
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  // Stops the runner (final offset file written) and returns the committed
  // offset per file path from offset.json.
  std::map<std::string, int64_t> StopAndReadOffsets() {
    token_.Cancel();
    runner::Stop();
    runner_.reset();
    std::map<std::string, int64_t> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_ / "meta")) {
      if (e.path().filename() != "offset.json") continue;
      std::ifstream in(e.path());
      std::string first;
      // Only the first line holds the JSON object. Text that does not parse gives a discarded
      // value instead of an exception, and the file is skipped.
      std::getline(in, first);
      auto j = nlohmann::json::parse(first, nullptr, false);
      if (!j.is_object()) continue;
      for (auto& [key, w] : j.items()) out[key] = w["Latest"].get<int64_t>();
    }
    return out;
  }

  std::string Path(const std::string& name) {
    // Offset entries are keyed by the resolved path; with a symlink in the temporary folder's
    // path, the plain path would not be found.
    return std::filesystem::weakly_canonical(dir_ / "logs" / name).string();
  }

  testing::TempDir dir_;
  sync::CancelToken token_;
  std::unique_ptr<runner::Runner> runner_;
};

TEST_F(Pipeline, FilesAreDeliveredAndTheOffsetFileEqualsTheirSizes) {
  ReceiverProcess rcv(dir_.path());
  ASSERT_TRUE(rcv.ok());
  const int64_t a = WriteFile("a.log", 1200);
  // Both files number their events from 0, so this test compares counts (1200 + 700 = 1900), not
  // seq values.
  const int64_t b = WriteFile("b.log", 700);
  Run(Source(rcv.url()));
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == 1900; })) << rcv.Stats().dump();
  // Lines appended later are picked up by the next pass.
  const int64_t a2 = WriteFile("a.log", 100, 1200);
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == 2000; })) << rcv.Stats().dump();
  EXPECT_GT(a2, a);

  const auto offsets = StopAndReadOffsets();
  // a.log must be committed up to its size after the second write, b.log up to the size after its
  // only one.
  EXPECT_EQ(offsets.at(Path("a.log")), a2);
  EXPECT_EQ(offsets.at(Path("b.log")), b);
  EXPECT_EQ(rcv.Records("app1").size(), 2000u);
}

TEST_F(Pipeline, MalformedLineIsRejectedAlertedAndCommitted) {
  ReceiverProcess rcv(dir_.path());
  ASSERT_TRUE(rcv.ok());
  // Twelve lines: ten good ones, a broken one and a good one behind it. Eleven accepted records
  // show that reading goes on past the broken line.
  const int64_t size = WriteFile("a.log", 10, 0, "{\"#account_id\": broken\n" + Event("late", 99) + "\n");
  Run(Source(rcv.url()));
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == 11; })) << rcv.Stats().dump();
  EXPECT_TRUE(WaitFor([] { return AlertSeen("数据格式解析失败，原始数据[{\"#account_id\": broken"); }));
  const auto offsets = StopAndReadOffsets();
  // The offset counts the broken line's bytes too; otherwise it would stop short of the file size.
  EXPECT_EQ(offsets.at(Path("a.log")), size);
}

TEST_F(Pipeline, FailingReceiverIsRetriedAndNothingIsLostOrDuplicated) {
  ReceiverProcess rcv(dir_.path());
  ASSERT_TRUE(rcv.ok());
  struct Case {
    const char* name;
    nlohmann::json fault;
  };
  const Case cases[] = {
      {"status 500", {{"kind", "status"}, {"status", 500}, {"share", 0.5}, {"count", 20}}},
      {"garbage answer", {{"kind", "garbage"}, {"share", 0.5}, {"count", 20}}},
      {"non-zero code", {{"kind", "code"}, {"code", 3}, {"share", 0.5}, {"count", 20}}},
      {"closed connection", {{"kind", "close"}, {"share", 0.5}, {"count", 10}}},
  };
  int64_t total = 0;
  int seq = 0;
  // One runner serves all the cases, and each case adds 500 lines to the same file, so seq runs
  // from 0 to 1999 without a repeat.
  Run(Source(rcv.url(), {{"batch", 50}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is set before the lines are written, so that their requests can meet it.
    ASSERT_TRUE(rcv.SetFault(c.fault));
    WriteFile("a.log", 500, seq);
    seq += 500;
    total += 500;
    // The count is cumulative over the cases: 500, 1000, 1500, 2000. Waiting here keeps one case's
    // lines from running into the next fault.
    ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == total; })) << rcv.Stats().dump();
  }
  const auto offsets = StopAndReadOffsets();
  EXPECT_EQ(offsets.at(Path("a.log")), static_cast<int64_t>(std::filesystem::file_size(dir_ / "logs/a.log")));
  std::set<int> seqs;
  for (const auto& rec : rcv.Records("app1")) seqs.insert(nlohmann::json::parse(rec)["properties"]["seq"].get<int>());
  // Both size checks are needed: one record lost and another stored twice would still give 2000
  // records, but only 1999 distinct seq values.
  EXPECT_EQ(seqs.size(), static_cast<size_t>(total));
  EXPECT_EQ(rcv.Records("app1").size(), static_cast<size_t>(total));
}

TEST_F(Pipeline, DeliveryFailureWithoutRecoveryCommitsNothing) {
  ReceiverProcess rcv(dir_.path());
  ASSERT_TRUE(rcv.ok());
  // Set before Run, so no batch can get through ahead of the fault.
  ASSERT_TRUE(rcv.SetFault({{"kind", "status"}, {"status", 503}, {"share", 1.0}}));
  WriteFile("a.log", 300);
  Run(Source(rcv.url(), {{"batch", 10}}));
  // More than 20 requests show that delivery was really tried before the stop; without them an
  // empty offset would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("data_requests") > 20; }));
  const auto offsets = StopAndReadOffsets();
  auto it = offsets.find(Path("a.log"));
  // The file may have no entry or an entry at 0; both mean that nothing was committed.
  EXPECT_TRUE(it == offsets.end() || it->second == 0);
  EXPECT_EQ(rcv.Stat("records_accepted"), 0);
}

}  // namespace
}  // namespace ferrow::integration
