#pragma once
// kafkaoffset::PartitionProgress: which records of one partition were read and
// which of them are done (delivered or dropped for good).
//
// Records are read in offset order; they may be done in any order (two senders,
// a batch that failed and went out later). The position that may be committed
// is the first record read and not yet done, or one past the last record read
// when all are done: a commit never passes a record that is still on its way.
//
// Not thread-safe: KafkaMeta guards every instance.

#include <cstdint>
#include <deque>

namespace ferrow::offset::kafkaoffset {

class PartitionProgress {
 public:
  // A record at `offset` was handed to the pipeline. Offsets must rise; an
  // offset at or below the last one read (a re-delivery by the client) is ignored.
  void Read(int64_t offset);
  // The record at `offset` is done. Returns false when it is not outstanding
  // (already done, or read before the partition's progress was reset).
  bool Done(int64_t offset);
  // -1 before anything was read.
  int64_t Committable() const;
  // Records read and not yet done.
  int64_t Outstanding() const { return outstanding_; }
  bool Empty() const { return lastRead_ < 0; }

 private:
  struct Entry {
    int64_t offset;
    bool done;
  };
  // Read records from the first one not done, in offset order; entries behind
  // the head that are done are removed as soon as the head moves past them.
  std::deque<Entry> window_;
  int64_t lastRead_ = -1;
  int64_t outstanding_ = 0;
};

}  // namespace ferrow::offset::kafkaoffset
