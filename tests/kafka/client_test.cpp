// The Kafka source against librdkafka's mock cluster (in this process): every
// record arrives once as a result, delivered records are committed per
// partition, and a new member of the group resumes at the committed positions.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "eventbus/eventbus.h"
#include "input/kafka/kafka_input.h"
#include "mock.h"
#include "testing/wait_for.h"

namespace ferrow::input::kafka {
namespace {

using namespace std::chrono_literals;

// The process's event bus with a listener that drops progress events: the
// source publishes them and waits while the bus is full.
class Bus : public ::testing::Environment {
 public:
  void SetUp() override {
    // Topic listeners are registered before Start, so the bus never runs without a reader for the
    // progress topic. Handle is empty because only draining matters: an undrained bus would stall
    // the source under test.
    struct Drop : eventbus::QueueListener {
      void Handle(const eventbus::Event&) override {}
    };
    eventbus::Register([] { return std::make_unique<Drop>(); },
                       {eventbus::WithTopics({std::string(eventbus::kTopicRuntimeReader)})});
    eventbus::Start();
  }
  void TearDown() override { eventbus::Stop(); }
};
// Registering at namespace scope runs before the test runner starts, so no main of its own is
// needed. GoogleTest takes ownership of the Bus and deletes it, hence the bare new.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new Bus);

// A valid source on topic t, reading from one bootstrap address. "earliest" matters: the tests
// produce records before the source joins, and a group without committed positions would otherwise
// start behind them. The heartbeat of 500 against a session of 6000 leaves room for about twelve
// beats, so a slow one does not expel the member.
configurations::DataSourceConfig SourceConfig(const std::string& bootstrap) {
  configurations::DataSourceConfig c;
  c.type = "kafka";
  c.topic = "t";
  c.brokers = {bootstrap};
  c.consumer_group = "g";
  c.auto_reset_offset = "earliest";
  c.protocol = "none";
  c.fetch_time_out = 20;
  c.fetch_count = 1000;
  c.fetch_max_bytes = 52428800;
  c.fetch_max_partition_bytes = 1048576;
  c.session_timeout = 6000;
  c.heart_beat_interval = 500;
  c.rebalance_timeout = 6000;
  c.block_partitions_timeout = 2000;
  c.batch = 100;
  c.send_thread_num = 2;
  return c;
}

// Progress comes often, while the ping timeout is generous enough for the mock cluster; the test
// of an unreachable cluster shortens it again.
Settings Fast() {
  Settings s;
  s.progress_every = 200ms;
  s.ping_timeout = 5s;
  return s;
}

// Takes `n` results from the source (or fails after a minute).
std::vector<offset::Result> Take(kafkaInput& in, size_t n) {
  std::vector<offset::Result> out;
  sync::CancelToken token;
  auto& lines = *in.ReadLine().lines;
  const auto end = std::chrono::steady_clock::now() + 60s;
  // Two limits work together: each receive gives up after 100 ms so that the overall minute is
  // checked again. On timeout the vector is shorter than n, and callers must check its size before
  // relying on it.
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    offset::Result r;
    if (lines.Recv(r, token, std::chrono::steady_clock::now() + 100ms) == sync::ChanStatus::kOk) out.push_back(r);
  }
  return out;
}

int64_t SeqOf(const offset::Result& r) {
  const auto v = r.Content.view();
  // The search text is six characters long, so at + 6 is the first digit; stoll then stops at the
  // first character that is not one. {"seq":42,"x":1} gives 42. The content must contain the key.
  const auto at = v.find("\"seq\":");
  return std::stoll(std::string(v.substr(at + 6)));
}

TEST(KafkaInput, ReadsEveryRecordCommitsDeliveredOnesAndResumesThere) {
  kafkamock::Cluster mock(1);
  ASSERT_EQ(mock.CreateTopic("t", 4), "");
  ASSERT_EQ(mock.Produce("t", 0, 1000, 100), "");
  const auto cfg = SourceConfig(mock.Bootstrap());

  // Filled by the second source only. The two blocks keep the sources apart: the first has closed
  // and is gone before the second joins the same group.
  std::map<int32_t, int64_t> first_offset;
  {
    auto in = kafkaInput::New(cfg, Fast());
    ASSERT_TRUE(in) << in.error().text();
    EXPECT_EQ((*in)->Name(), "kafkaTopics: t");
    sync::CancelToken token;
    ASSERT_TRUE((*in)->Start(token));
    auto got = Take(**in, 1000);
    ASSERT_EQ(got.size(), 1000u);
    std::set<int64_t> seqs;
    std::map<int32_t, int64_t> last;
    for (const auto& r : got) {
      EXPECT_EQ(r.Type, offset::kKafkaResult);
      EXPECT_EQ(offset::KeyView(r.Index), "t");
      const int64_t seq = SeqOf(r);
      // The mock spreads the sequence numbers round the four partitions, so position follows from
      // the number: seq 9 belongs to partition 1 at offset 2. A thousand records make 250 per
      // partition.
      EXPECT_EQ(r.Partition, seq % 4);
      EXPECT_EQ(r.Offset, seq / 4);
      // Order is promised within a partition only; results of different partitions may interleave,
      // so the last offset is kept per partition.
      if (last.count(r.Partition)) {
        EXPECT_GT(r.Offset, last[r.Partition]);
      }
      last[r.Partition] = r.Offset;
      seqs.insert(seq);
    }
    EXPECT_EQ(seqs.size(), 1000u);

    // Deliver the first 100 records of each partition, partition 0 out of order.
    auto meta = std::any_cast<std::shared_ptr<offset::KafkaMeta>>((*in)->Meta());
    std::vector<offset::Offset> done;
    for (const auto& r : got) {
      if (r.Offset < 100) done.push_back(r.GetOffset());
    }
    // Reversed, offset 99 of a partition is reported before offset 0. The position to commit must
    // therefore not depend on the order in which deliveries are reported.
    std::reverse(done.begin(), done.end());
    // The offsets are reported in the first round only; clearing the list makes later rounds
    // report nothing and just push the pending commit again. A committed position names the next
    // record to read, so offsets 0 to 99 delivered gives 100.
    ASSERT_TRUE(testing::WaitFor([&] {
      (void)meta->Done(done, true);
      done.clear();
      (void)meta->CommitPending();
      for (int p = 0; p < 4; ++p) {
        if (meta->Committed("t", p) != 100) return false;
      }
      return true;
    }, 30s)) << "committed positions never reached 100";
    token.Cancel();
    ASSERT_TRUE((*in)->Close());
  }
  {
    auto in = kafkaInput::New(cfg, Fast());
    ASSERT_TRUE(in) << in.error().text();
    sync::CancelToken token;
    ASSERT_TRUE((*in)->Start(token));
    // 1000 records less the 400 delivered leaves 600. Undelivered records were read by the first
    // source but not committed, so they must come again.
    auto got = Take(**in, 600);
    ASSERT_EQ(got.size(), 600u);
    for (const auto& r : got) {
      // Keeps the first offset seen per partition and ignores later ones. A partition that sent
      // nothing would read as 0 below and fail the comparison with 100.
      if (!first_offset.count(r.Partition)) first_offset[r.Partition] = r.Offset;
    }
    for (int p = 0; p < 4; ++p) EXPECT_EQ(first_offset[p], 100) << "partition " << p;
    token.Cancel();
  }
}

TEST(KafkaInput, UnreachableClusterFailsConstructionWithEverySecuritySetting) {
  // Reaching the ping shows that librdkafka took the settings, SASL and TLS included.
  for (const char* protocol : {"none", "plain", "scramsha512"}) {
    auto cfg = SourceConfig("127.0.0.1:1");
    cfg.protocol = protocol;
    // With this flag set, the plain and scram protocols are expected to give sasl_ssl (see the
    // Auth cases in settings_test.cpp), so TLS settings are covered as well.
    cfg.disable_tls = true;
    cfg.username = "u";
    cfg.password = "p";
    Settings s = Fast();
    // Three constructions have to run into this timeout, so it is kept short.
    s.ping_timeout = 300ms;
    auto in = kafkaInput::New(cfg, s);
    ASSERT_FALSE(in) << protocol;
    // rfind with position 0 tests for a prefix; what follows it is left open.
    EXPECT_EQ(in.error().text().rfind("connect to kafka failed:", 0), 0u) << protocol << ": " << in.error().text();
  }
}


// A member that delivers every record it reads at once (a runner that keeps up).
struct Member {
  // Order matters: the source is made, its meta fetched and the source started before the two
  // threads begin to use them. The checks are EXPECT because ASSERT returns from the function,
  // which a constructor does not allow.
  explicit Member(const configurations::DataSourceConfig& cfg) {
    auto made = kafkaInput::New(cfg, Fast());
    EXPECT_TRUE(made) << made.error().text();
    in = std::move(*made);
    meta = std::any_cast<std::shared_ptr<offset::KafkaMeta>>(in->Meta());
    EXPECT_TRUE(in->Start(token));
    // The runner's side of the hand-off: everything read is delivered already.
    listener = std::thread([this] {
      // A trigger asks the runner to finish its records before partitions are given up; InActive
      // is the answer. The loop ends when cancelling the token makes Recv return something other
      // than kOk.
      Token t;
      while (in->GetBlockAttrs().GetTriggerChan().Recv(t, token) == sync::ChanStatus::kOk) in->GetBlockAttrs().InActive();
    });
    consumer = std::thread([this] {
      auto& lines = *in->ReadLine().lines;
      std::vector<offset::Result> batch;
      std::vector<offset::Offset> done;
      // Takes up to 500 results at a time, notes their sequence numbers and reports the whole
      // batch as delivered. Both vectors are emptied for reuse, so no offset is reported twice.
      while (lines.RecvBatch(batch, 500, token) == sync::ChanStatus::kOk) {
        for (const auto& r : batch) {
          seqs.push_back(SeqOf(r));
          done.push_back(r.GetOffset());
        }
        batch.clear();
        (void)meta->Done(done, true);
        done.clear();
      }
    });
  }
  // Cancelling first lets both loops end, joining then makes seqs readable, and only after that is
  // the source closed, when neither thread uses it. Must run before the Member is destroyed, since
  // destroying a joinable std::thread terminates the process.
  void Leave() {
    token.Cancel();
    consumer.join();
    listener.join();
    (void)in->Close();
  }
  sync::CancelToken token;
  std::shared_ptr<kafkaInput> in;
  std::shared_ptr<offset::KafkaMeta> meta;
  std::thread listener, consumer;
  std::vector<int64_t> seqs;  // read by the test only after Leave
};

TEST(KafkaInput, SecondMemberTakesOverPartitionsAndNothingIsReadTwice) {
  kafkamock::Cluster mock(1);
  ASSERT_EQ(mock.CreateTopic("t", 4), "");
  // Sequence numbers 0 to 1999, which is 500 records for each of the four partitions.
  ASSERT_EQ(mock.Produce("t", 0, 2000, 100), "");
  auto cfg = SourceConfig(mock.Bootstrap());
  cfg.block_partitions_revoked = true;
  Member a(cfg);
  // Waits until partition 0 is committed to its end, so that the second member joins a group with
  // real positions to take over.
  ASSERT_TRUE(testing::WaitFor([&] { return a.meta->Committed("t", 0) >= 500; }, 60s));
  Member b(cfg);
  // b joins: a hands two partitions over, b starts where a committed.
  ASSERT_TRUE(testing::WaitFor([&] { return b.meta->Partitions() == 2 && a.meta->Partitions() == 2; }, 60s));
  // The second half brings numbers 2000 to 3999, so every partition ends at position 1000. It is
  // produced only after the split of two and two is stable, which gives the new member something
  // to read.
  ASSERT_EQ(mock.Produce("t", 2000, 2000, 100), "");
  auto committed_all = [](Member& m, Member& n) {
    for (int p = 0; p < 4; ++p) {
      // Either member may be the one that committed a partition last, and the other may hold an
      // older position or none; the larger value is the one that counts.
      if (std::max(m.meta->Committed("t", p), n.meta->Committed("t", p)) != 1000) return false;
    }
    return true;
  };
  // The outcome is stored and checked after both Leave calls. An ASSERT here would return with the
  // member threads still running.
  const bool done = testing::WaitFor([&] { return committed_all(a, b); }, 60s);
  b.Leave();
  a.Leave();
  EXPECT_TRUE(done);
  // Counts readings per sequence number over both members. 4000 different numbers means nothing
  // was lost; a number read three times would add 2 to dup.
  std::map<int64_t, int> count;
  for (auto s : a.seqs) ++count[s];
  for (auto s : b.seqs) ++count[s];
  EXPECT_EQ(count.size(), 4000u);
  int dup = 0;
  for (auto& [s, n] : count) dup += n - 1;
  EXPECT_EQ(dup, 0);
  EXPECT_GT(b.seqs.size(), 0u) << "the second member got no partition";
}

}  // namespace
}  // namespace ferrow::input::kafka
