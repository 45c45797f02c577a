#pragma once
// offset::KafkaMeta: the offset record of a Kafka source (what its input's
// Meta() returns; the runner recognises a Kafka source by this type).
//
// Positions live in the consumer group on the brokers. The input reports every
// record it hands to the runner (Read); senders report records delivered or
// dropped for good (Done). Per partition the position committed is the first
// record not yet done (one past the last one read when all are done), so a
// commit never passes a record that is still on its way, whichever sender
// finishes first. Commits are serialised and only move forward; only
// partitions this member owns are committed.
//
//   meta->Assign("t", 0);                 // rebalance: partition 0 is ours
//   meta->Read(results);                  // poll task, before queueing them
//   meta->Done(batch_ranges, true);       // sender, after delivery: commits
//   meta->Revoke({{"t", 0}});             // rebalance: commit what is done, forget

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "offset/kafkaoffset/partition_progress.h"
#include "offset/result.h"
#include "utils/result.h"

namespace ferrow::offset {

struct TopicPartition {
  std::string topic;
  int32_t partition = 0;
  bool operator==(const TopicPartition&) const = default;
};

// A committed position: the next record to read of a partition.
struct PartitionPosition {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  bool operator==(const PartitionPosition&) const = default;
};

// The group consumer as the commit path sees it (the Kafka input implements it).
class KafkaConsumer {
 public:
  virtual ~KafkaConsumer() = default;
  // Commits the positions to the group and waits for the answer.
  virtual Status CommitSync(std::span<const PartitionPosition> positions) = 0;
  // Whether the group accepts commits now. A commit sent while the member
  // rejoins is refused, and some clients then give up the whole assignment.
  virtual bool CommitsAllowed() const { return true; }
};

class KafkaMeta {
 public:
  using OffsetMap = std::map<std::string, std::map<int32_t, int64_t>, std::less<>>;

  std::shared_ptr<KafkaConsumer> Consumer;
  OffsetMap Offset;  // topic -> partition -> last committed position
  std::shared_ptr<std::shared_mutex> OLock = std::make_shared<std::shared_mutex>();

  // Sets Offset[Name][Start] = End for each entry, under OLock.
  void UpdateOffset(std::span<const offset::Offset> offsets);
  // The committed position of a partition, or -1.
  int64_t Committed(std::string_view topic, int32_t partition) const;

  // The partition is ours now (progress starts with its first record read).
  void Assign(const TopicPartition& tp);
  // Commits what was done of these partitions (with `commit`), then forgets
  // them: records of them still on their way commit nothing when they are done.
  Status Revoke(std::span<const TopicPartition> tps, bool commit = true);
  // The input hands these records to the runner. A partition not assigned yet
  // is taken as assigned.
  void Read(std::span<const Result> records);
  // Records (topic Name, partition Start, offset End) delivered or dropped.
  // With `commit`, the committable positions go to the group unless commits
  // are held (CommitsAllowed false: they stay pending for CommitPending).
  Status Done(std::span<const offset::Offset> records, bool commit);
  // Commits positions held back or refused earlier, if commits are allowed now.
  Status CommitPending();
  // Records read and not yet done, over all owned partitions.
  int64_t Outstanding() const { return outstanding_.load(); }
  // Partitions owned now.
  size_t Partitions() const;

 private:
  struct Partition {
    kafkaoffset::PartitionProgress progress;
    int64_t committed = -1;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using PartitionMap = std::unordered_map<int32_t, Partition>;
  using TopicMap = std::unordered_map<std::string, PartitionMap, StringHash, std::equal_to<>>;

  Partition* find(std::string_view topic, int32_t partition);
  // Positions ahead of what was committed, of every owned partition (or of `only`).
  std::vector<PartitionPosition> pendingLocked(std::span<const TopicPartition> only) const;
  // Sends the positions and records them; commitMu_ is held.
  Status commitPositions(std::vector<PartitionPosition> positions);
  Status commitLoop();

  mutable std::mutex mu_;  // guards topics_
  TopicMap topics_;
  std::mutex commitMu_;    // one commit at a time: positions only move forward
  std::atomic<bool> dirty_{false};
  std::atomic<int64_t> outstanding_{0};
};

}  // namespace ferrow::offset
