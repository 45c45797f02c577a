// Commit positions of a Kafka source: a partition's committed position never
// passes a record that is still on its way, whatever order senders finish in;
// commits only move forward; revoked partitions commit nothing more.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "offset/kafka_meta.h"
#include "offset/kafkaoffset/partition_progress.h"

namespace ferrow::offset {
namespace {

class RecordingConsumer : public KafkaConsumer {
 public:
  Status CommitSync(std::span<const PartitionPosition> positions) override {
    std::lock_guard lock(mu);
    // A refused commit returns before anything is stored, so commits and latest hold accepted
    // positions only.
    if (fail) return Error{"broker gone"};
    commits.emplace_back(positions.begin(), positions.end());
    for (const auto& p : positions) {
      // The map yields 0 for a partition not seen before, so a first commit must be above 0.
      // Repeating a position counts as backwards too: after 8, both 8 and 7 set the flag.
      auto& last = latest[{p.topic, p.partition}];
      if (p.offset <= last) backwards = true;
      last = p.offset;
    }
    return {};
  }
  bool CommitsAllowed() const override { return allowed.load(); }

  int64_t Latest(const std::string& topic, int32_t partition) {
    std::lock_guard lock(mu);
    auto it = latest.find({topic, partition});
    // -1 means nothing was committed, which 0 could not express because it is a valid position.
    return it == latest.end() ? -1 : it->second;
  }

  std::mutex mu;
  std::vector<std::vector<PartitionPosition>> commits;
  std::map<std::pair<std::string, int32_t>, int64_t> latest;
  bool fail = false;
  bool backwards = false;
  // Atomic because CommitsAllowed reads it without taking mu.
  std::atomic<bool> allowed{true};
};

Result MakeRecord(const IndexKey& topic, int32_t partition, int64_t off) {
  Result r;
  r.Type = kKafkaResult;
  r.Index = topic;
  r.Partition = partition;
  r.Offset = off;
  return r;
}

Offset Delivered(const IndexKey& topic, int32_t partition, int64_t off) {
  Offset o;
  o.Name = topic;
  // For Kafka, Start carries the partition and End the record's own offset, not the one after it:
  // delivering End 7 can lead to position 8.
  o.Start = partition;
  o.End = off;
  return o;
}

struct Fixture {
  // Members are initialised before this body runs, so consumer already exists and is shared
  // between the test and meta.
  Fixture() { meta.Consumer = consumer; }
  // Both ends are inclusive: first 5 and last 7 give three records.
  void Read(int32_t partition, int64_t first, int64_t last) {
    std::vector<Result> rs;
    for (int64_t o = first; o <= last; ++o) rs.push_back(MakeRecord(topic, partition, o));
    meta.Read(rs);
  }
  Status Done(std::initializer_list<std::pair<int32_t, int64_t>> recs, bool commit = true) {
    std::vector<Offset> os;
    for (auto [p, o] : recs) os.push_back(Delivered(topic, p, o));
    return meta.Done(os, commit);
  }
  IndexKey topic = MakeIndexKey("t");
  std::shared_ptr<RecordingConsumer> consumer = std::make_shared<RecordingConsumer>();
  KafkaMeta meta;
};

TEST(PartitionProgress, CommittableIsTheFirstRecordNotDone) {
  kafkaoffset::PartitionProgress p;
  EXPECT_EQ(p.Committable(), -1);
  for (int64_t o : {10, 11, 13, 14}) p.Read(o);  // 12 absent (compacted away)
  EXPECT_EQ(p.Committable(), 10);
  EXPECT_TRUE(p.Done(13));
  EXPECT_TRUE(p.Done(11));
  // 13 and 11 are done, but 10 is still out and holds the position back.
  EXPECT_EQ(p.Committable(), 10);
  EXPECT_TRUE(p.Done(10));
  // Finishing 10 lets the position pass 11, the absent 12 and 13, and stop at 14, the lowest
  // record read but not done.
  EXPECT_EQ(p.Committable(), 14);
  EXPECT_FALSE(p.Done(13)) << "done twice";
  EXPECT_FALSE(p.Done(12)) << "never read";
  EXPECT_TRUE(p.Done(14));
  EXPECT_EQ(p.Committable(), 15);
  EXPECT_EQ(p.Outstanding(), 0);
  p.Read(14);  // the client handing a record out again
  // 14 lies below the position 15 already reached, so reading it again must not make it
  // outstanding.
  EXPECT_EQ(p.Outstanding(), 0);
}

TEST(KafkaMeta, InOrderBatchCommitsOnePastTheHighestRecordPerPartition) {
  Fixture f;
  f.Read(0, 5, 7);
  f.Read(1, 3, 3);
  ASSERT_TRUE(f.Done({{0, 5}, {0, 6}, {0, 7}, {1, 3}}));
  EXPECT_EQ(f.consumer->Latest("t", 0), 8);
  EXPECT_EQ(f.consumer->Latest("t", 1), 4);
  EXPECT_EQ(f.meta.Committed("t", 0), 8);
  EXPECT_EQ(f.meta.Outstanding(), 0);
}

TEST(KafkaMeta, OutOfOrderSendersNeverCommitPastAnUndeliveredRecord) {
  Fixture f;
  f.Read(0, 0, 9);
  ASSERT_TRUE(f.Done({{0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}}));  // the second sender finishes first
  EXPECT_TRUE(f.consumer->commits.empty()) << "nothing before 5 is delivered";
  ASSERT_TRUE(f.Done({{0, 0}, {0, 1}}));
  EXPECT_EQ(f.consumer->Latest("t", 0), 2);
  ASSERT_TRUE(f.Done({{0, 2}, {0, 3}, {0, 4}}));
  // 2 to 4 close the gap before 5 to 9, which were done earlier, so one commit moves from 2 to 10.
  EXPECT_EQ(f.consumer->Latest("t", 0), 10);
  EXPECT_EQ(f.meta.Outstanding(), 0);
}

TEST(KafkaMeta, FailedOrHeldCommitsAreCoveredByTheNextOne) {
  Fixture f;
  f.Read(0, 0, 3);
  f.consumer->fail = true;
  // The commit fails, yet records 0 and 1 stay marked as done, which is why a later commit can
  // cover them.
  EXPECT_FALSE(f.Done({{0, 0}, {0, 1}}));
  f.consumer->fail = false;
  f.consumer->allowed = false;  // the group rebalances
  // Holding a commit back is not an error: Done succeeds and leaves the position pending.
  ASSERT_TRUE(f.Done({{0, 2}}));
  EXPECT_TRUE(f.consumer->commits.empty());
  f.consumer->allowed = true;
  ASSERT_TRUE(f.meta.CommitPending());
  EXPECT_EQ(f.consumer->Latest("t", 0), 3);
  ASSERT_TRUE(f.Done({{0, 3}}));
  EXPECT_EQ(f.consumer->Latest("t", 0), 4);
  // One commit at 3 and one at 4; the failed and the held attempt left no entry.
  EXPECT_EQ(f.consumer->commits.size(), 2u);
}

TEST(KafkaMeta, WithoutCommitDoneRecordsOnlyCountAsDrained) {
  Fixture f;
  f.Read(0, 0, 1);
  EXPECT_EQ(f.meta.Outstanding(), 2);
  ASSERT_TRUE(f.Done({{0, 0}, {0, 1}}, /*commit=*/false));
  EXPECT_EQ(f.meta.Outstanding(), 0);
  EXPECT_TRUE(f.consumer->commits.empty());
}

TEST(KafkaMeta, RevokedPartitionCommitsWhatWasDoneAndNothingLater) {
  Fixture f;
  f.Read(0, 0, 4);
  f.Read(1, 0, 1);
  f.consumer->allowed = false;  // held until the revocation
  ASSERT_TRUE(f.Done({{0, 0}, {0, 1}, {1, 0}}));
  TopicPartition revoked{"t", 0};
  // Revoke commits although CommitsAllowed is false, since this is the last chance for the
  // partition: 0 and 1 are done, so it commits 2.
  ASSERT_TRUE(f.meta.Revoke({&revoked, 1}));
  EXPECT_EQ(f.consumer->Latest("t", 0), 2);
  EXPECT_EQ(f.consumer->Latest("t", 1), -1) << "partition 1 stays ours; its commit waits";
  // Seven records were read and three done; dropping 2 to 4 of partition 0 leaves record 1 of
  // partition 1.
  EXPECT_EQ(f.meta.Outstanding(), 1) << "records 2..4 of partition 0 are no longer ours";
  f.consumer->allowed = true;
  // Deliveries for the revoked partition are ignored without an error, while the same call sends
  // the held commit of partition 1.
  ASSERT_TRUE(f.Done({{0, 2}, {0, 3}, {0, 4}}));  // delivered after the partition moved
  EXPECT_EQ(f.consumer->Latest("t", 0), 2);
  EXPECT_EQ(f.consumer->Latest("t", 1), 1);
  // Assigned again: progress starts where the group's position is.
  f.meta.Assign(revoked);
  f.Read(0, 2, 3);
  ASSERT_TRUE(f.Done({{0, 2}, {0, 3}}));
  EXPECT_EQ(f.consumer->Latest("t", 0), 4);
  EXPECT_FALSE(f.consumer->backwards);
}

TEST(KafkaMeta, ConcurrentSendersCommitMonotonicallyAndEndAtTheLastRecord) {
  Fixture f;
  constexpr int kPartitions = 4, kRecords = 4000, kSenders = 4;
  for (int p = 0; p < kPartitions; ++p) f.Read(p, 0, kRecords - 1);
  // Every record goes to a random sender; each sender delivers in batches of 50.
  std::vector<std::vector<Offset>> work(kSenders);
  // A fixed seed gives the same split of records among senders on each run; thread timing still
  // varies.
  std::mt19937 rng(7);
  for (int o = 0; o < kRecords; ++o) {
    for (int p = 0; p < kPartitions; ++p) work[rng() % kSenders].push_back(Delivered(f.topic, p, o));
  }
  std::vector<std::thread> senders;
  for (auto& w : work) {
    senders.emplace_back([&f, &w] {
      for (size_t i = 0; i < w.size(); i += 50) {
        const size_t n = std::min<size_t>(50, w.size() - i);
        (void)f.meta.Done(std::span<const Offset>(w.data() + i, n), true);
      }
    });
  }
  // Joining first matters because backwards is read below without the lock.
  for (auto& t : senders) t.join();
  EXPECT_FALSE(f.consumer->backwards);
  for (int p = 0; p < kPartitions; ++p) EXPECT_EQ(f.consumer->Latest("t", p), kRecords) << "partition " << p;
  EXPECT_EQ(f.meta.Outstanding(), 0);
}

}  // namespace
}  // namespace ferrow::offset
