// Transporter processes consuming a topic of ferrow-kafka-mock through a
// consumer group and shipping to ferrow-receiver: every record arrives, a
// second member shares the partitions and leaves again, a restart resumes at
// the committed positions, a broker outage loses nothing, and a Kafka source
// ships beside a file source.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <numeric>
#include <regex>

#include "mock_process.h"
#include "service.h"

namespace ferrow::integration_process {
namespace {

using namespace std::chrono_literals;

// Result of Count over the sequence numbers 0 to total - 1. A number that arrived nowhere adds one
// to lost; a number that arrived n times adds n - 1 to duplicates.
struct Tally {
  int64_t lost = 0;
  int64_t duplicates = 0;
};

// Adds up the counts of all installations before judging them, so a record shipped by either
// member is not lost and one shipped by both is a duplicate. Counts {1, 0, 1} and {0, 0, 2} sum to
// {1, 0, 3}: one lost, two duplicates. Every SeqCounts result must hold at least total entries.
Tally Count(const std::vector<const Installation*>& ins, int64_t total) {
  std::vector<int> sum(static_cast<size_t>(total), 0);
  for (const auto* in : ins) {
    const auto c = in->SeqCounts(total);
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += c[i];
  }
  Tally t;
  for (int n : sum) {
    if (n == 0) ++t.lost;
    if (n > 1) t.duplicates += n - 1;
  }
  return t;
}

// A Kafka source with the group timing of the mock (see tools/kafka-mock).
nlohmann::json KafkaSource(const std::string& bootstrap, const std::string& group) {
  // The topic must be the one the fixture creates. The tests produce before their group has
  // committed anything, so a start from the latest offset would skip those records.
  return {{"app_id", "app1"},
          {"data_type", "qv"},
          {"type", "kafka"},
          {"topic", "t"},
          {"brokers", {bootstrap}},
          {"consumer_group", group},
          {"auto_reset_offset", "earliest"},
          {"fetch_time_out", 20},
          {"session_timeout", 6000},
          {"heart_beat_interval", 500},
          {"reBalance_timeout", 6000},
          {"block_partitions_revoked", true},
          {"block_partitions_timeout", 10000},
          {"interval_seconds", 1},
          {"send_thread_num", 4}};
}

// Each test gets a fresh fixture and so its own mock and empty topic, which lets every test number
// its records from 0.
class KafkaTransporter : public ::testing::Test {
 protected:
  KafkaTransporter() : mock_(FERROW_KAFKA_MOCK_BIN) {
    // EXPECT, because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(mock_.Command("create t 8"), "ok");
  }
  void Produce(int64_t first, int64_t count) {
    ASSERT_EQ(mock_.Command("produce t " + std::to_string(first) + " " + std::to_string(count) + " 200"), "ok");
  }
  static std::vector<std::string> Args(const Installation& in) {
    return {"start", "-t", "t", "--configfile", (in.work() / "conf/daemon.json").string()};
  }
  // Returns once the pid file names the spawned process. Comparing pids, not just looking for a
  // file, keeps a restart from accepting the entry of a killed predecessor.
  static pid_t StartTransporter(Installation& in) {
    const pid_t pid = in.Spawn(Args(in));
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WaitFor([&] { return in.Number("transporter.pid") == pid; })) << in.Log("transporter");
    return pid;
  }
  // Polls with WNOHANG so that the 60 s limit holds; a blocking waitpid could hang the test. It
  // also reaps the child.
  static void Stop(pid_t pid, int signo = SIGTERM) {
    ::kill(pid, signo);
    int status = 0;
    WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  }
  void Configure(Installation& in, const std::string& group, bool with_file = false) {
    // An explicit array keeps datasource a list even when it has one source.
    nlohmann::json sources = nlohmann::json::array({KafkaSource(mock_.Bootstrap(), group)});
    if (with_file) {
      sources.push_back({{"app_id", "app2"},
                         {"data_type", "qv"},
                         {"type", "file"},
                         {"traverse_dir_interval", "200ms"},
                         {"interval_seconds", 1},
                         {"file_patterns", {(in.logs() / "*.log").string()}}});
    }
    in.WriteConf({{"datasource", sources}});
  }

  kafkamock::MockProcess mock_;
};

TEST_F(KafkaTransporter, EightPartitionsArriveExactlyOnceBesideAFileSource) {
  Installation in;
  Configure(in, "g1", /*with_file=*/true);
  Produce(0, 20000);
  // These numbers start far above the Kafka records' range, so Count(…, 20000) ignores them while
  // Accepted includes them: 20000 + 500 = 20500.
  in.Append("a.log", 1000000, 500);
  const pid_t pid = StartTransporter(in);
  const bool all = WaitFor([&] { return in.Accepted() >= 20500; }, 120s);
  // Stopping before the ASSERT keeps a failed wait from leaving the transporter running.
  Stop(pid);
  ASSERT_TRUE(all) << in.receiver().Stats().dump() << in.Log("transporter");
  const Tally t = Count({&in}, 20000);
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicates, 0);
  EXPECT_EQ(in.Accepted(), 20500) << "the file source's 500 events arrive too";
}

TEST_F(KafkaTransporter, SecondMemberJoinsMidStreamAndLeavesWithoutLoss) {
  Installation a, b;
  Configure(a, "g2");
  Configure(b, "g2");
  constexpr int64_t kTotal = 60000;
  Produce(0, kTotal / 2);
  const pid_t pa = StartTransporter(a);
  ASSERT_TRUE(WaitFor([&] { return a.Accepted() > 2000; }, 60s)) << a.Log("transporter");
  const pid_t pb = StartTransporter(b);
  // The second member owns partitions once the group rebalanced.
  const std::regex owns("kafka partitions assigned: [1-9]");
  // [1-9] rejects an assignment of 0 partitions, so merely joining the group is not enough.
  ASSERT_TRUE(WaitFor([&] { return std::regex_search(b.Log("transporter"), owns); }, 60s)) << b.Log("transporter");
  Produce(kTotal / 2, kTotal / 4);
  ASSERT_TRUE(WaitFor([&] { return b.Accepted() >= 1000; }, 60s)) << b.Log("transporter") << a.Log("transporter");
  Stop(pb);  // leaves the group: its partitions go back to the first member
  // Records 45000 to 59999 exist only after the second member has left, so the first one has to
  // deliver them.
  Produce(kTotal * 3 / 4, kTotal / 4);
  // Waits on lost, not on the sum of Accepted: duplicates could bring that sum to 60000 while
  // records are still missing.
  const bool all = WaitFor([&] { return Count({&a, &b}, kTotal).lost == 0; }, 120s);
  Stop(pa);
  const Tally t = Count({&a, &b}, kTotal);
  std::printf("two members: %lld records, first member %lld, second %lld, lost %lld, duplicates %lld\n",
              static_cast<long long>(kTotal), static_cast<long long>(a.Accepted()),
              static_cast<long long>(b.Accepted()), static_cast<long long>(t.lost),
              static_cast<long long>(t.duplicates));
  EXPECT_TRUE(all) << a.Log("transporter") << b.Log("transporter");
  EXPECT_EQ(t.lost, 0);
  EXPECT_GE(b.Accepted(), 1000);
}

TEST_F(KafkaTransporter, RestartResumesAtTheCommittedPositions) {
  Installation in;
  Configure(in, "g3");
  constexpr int64_t kTotal = 40000;
  Produce(0, kTotal);
  pid_t pid = StartTransporter(in);
  ASSERT_TRUE(WaitFor([&] { return in.Accepted() > kTotal / 4; }, 60s)) << in.Log("transporter");
  // SIGKILL cannot be caught, so the transporter gets no chance to commit on its way out.
  Stop(pid, SIGKILL);
  // Read after the process is reaped. It serves as the limit for duplicates: rereading the topic
  // from the start would repeat about this many records.
  const int64_t before = in.Accepted();
  pid = StartTransporter(in);
  const bool all = WaitFor([&] { return Count({&in}, kTotal).lost == 0; }, 120s);
  Stop(pid);
  const Tally t = Count({&in}, kTotal);
  std::printf("restart after %lld records: lost %lld, duplicates %lld\n", static_cast<long long>(before),
              static_cast<long long>(t.lost), static_cast<long long>(t.duplicates));
  EXPECT_TRUE(all) << in.Log("transporter");
  EXPECT_EQ(t.lost, 0);
  // Only batches delivered after the last commit come again, not the whole topic.
  EXPECT_LT(t.duplicates, before);
}

TEST_F(KafkaTransporter, BrokerDownForAFewSecondsLosesNothing) {
  Installation in;
  Configure(in, "g4");
  constexpr int64_t kTotal = 20000;
  Produce(0, kTotal / 2);
  const pid_t pid = StartTransporter(in);
  // Makes sure consumption is under way before the broker goes down.
  ASSERT_TRUE(WaitFor([&] { return in.Accepted() > 1000; }, 60s)) << in.Log("transporter");
  ASSERT_EQ(mock_.Command("down 1"), "ok");
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(mock_.Command("up 1"), "ok");
  // The second half is produced after the outage, so it arrives only if the transporter resumes
  // fetching.
  Produce(kTotal / 2, kTotal / 2);
  const bool all = WaitFor([&] { return Count({&in}, kTotal).lost == 0; }, 120s);
  Stop(pid);
  const Tally t = Count({&in}, kTotal);
  std::printf("broker down: lost %lld, duplicates %lld\n", static_cast<long long>(t.lost),
              static_cast<long long>(t.duplicates));
  EXPECT_TRUE(all) << in.Log("transporter");
  EXPECT_EQ(t.lost, 0);
}

}  // namespace
}  // namespace ferrow::integration_process
