/*
 * Keeps a window of read offsets that is sorted because Read appends only rising ones, which lets
 * Done find a record by binary search.
 */
#include "offset/kafkaoffset/partition_progress.h"

#include <algorithm>

namespace ferrow::offset::kafkaoffset {

void PartitionProgress::Read(int64_t offset) {
  if (offset <= lastRead_) return;
  window_.push_back(Entry{offset, false});
  lastRead_ = offset;
  ++outstanding_;
}

bool PartitionProgress::Done(int64_t offset) {
  auto it = std::lower_bound(window_.begin(), window_.end(), offset,
                             [](const Entry& e, int64_t o) { return e.offset < o; });
  if (it == window_.end() || it->offset != offset || it->done) return false;
  it->done = true;
  --outstanding_;
  while (!window_.empty() && window_.front().done) window_.pop_front();
  return true;
}

// With 5, 6 and 8 read: 6 done gives 5, then 5 done gives 8, then 8 done gives 9.
int64_t PartitionProgress::Committable() const {
  if (!window_.empty()) return window_.front().offset;
  return lastRead_ < 0 ? -1 : lastRead_ + 1;
}

}  // namespace ferrow::offset::kafkaoffset
