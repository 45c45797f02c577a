/*
 * Tracks which records of each owned partition are finished and commits the resulting positions to
 * the consumer group. Read adds records to the progress of their partition, Done ticks them off
 * and raises a flag, and the commit loop turns that flag into positions, sends them and records
 * what the group accepted. Three locks split the state: mu_ for the partitions, commitMu_ for a
 * whole commit, OLock for the published map. commitMu_ is taken before mu_, and mu_ is released
 * before the broker call, so reading and finishing records go on during a slow commit.
 */
#include "offset/kafka_meta.h"

#include <algorithm>

namespace ferrow::offset {

// Start carries the partition number and End the position. The last entry for a pair wins, even if
// it is lower.
void KafkaMeta::UpdateOffset(std::span<const offset::Offset> offsets) {
  std::unique_lock lock(*OLock);
  for (const auto& o : offsets) {
    auto it = Offset.find(o.name());
    if (it == Offset.end()) it = Offset.emplace(std::string(o.name()), std::map<int32_t, int64_t>{}).first;
    it->second[static_cast<int32_t>(o.Start)] = o.End;
  }
}

int64_t KafkaMeta::Committed(std::string_view topic, int32_t partition) const {
  std::shared_lock lock(*OLock);
  auto it = Offset.find(topic);
  if (it == Offset.end()) return -1;
  auto p = it->second.find(partition);
  return p == it->second.end() ? -1 : p->second;
}

size_t KafkaMeta::Partitions() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [topic, parts] : topics_) n += parts.size();
  return n;
}

// The caller holds mu_ and must not keep the pointer after releasing it, since Revoke erases
// partitions.
KafkaMeta::Partition* KafkaMeta::find(std::string_view topic, int32_t partition) {
  auto t = topics_.find(topic);
  if (t == topics_.end()) return nullptr;
  auto p = t->second.find(partition);
  return p == t->second.end() ? nullptr : &p->second;
}

void KafkaMeta::Assign(const TopicPartition& tp) {
  std::lock_guard lock(mu_);
  auto t = topics_.find(tp.topic);
  if (t == topics_.end()) t = topics_.emplace(tp.topic, PartitionMap{}).first;
  // A partition that is already held keeps its progress; try_emplace adds only a missing one.
  t->second.try_emplace(tp.partition);
}

void KafkaMeta::Read(std::span<const Result> records) {
  std::lock_guard lock(mu_);
  std::string_view last_topic;
  PartitionMap* parts = nullptr;
  for (const auto& r : records) {
    const std::string_view topic = KeyView(r.Index);
    // Runs of one topic skip the lookup. last_topic views the map's own key, which stays put while
    // mu_ is held.
    if (!parts || topic != last_topic) {
      auto t = topics_.find(topic);
      if (t == topics_.end()) t = topics_.emplace(std::string(topic), PartitionMap{}).first;
      parts = &t->second;
      last_topic = t->first;
    }
    Partition& p = (*parts)[r.Partition];
    // Counted as a difference because a re-delivered offset adds nothing: reading 5 twice adds 1,
    // then 0.
    const int64_t before = p.progress.Outstanding();
    // Everything before the first record read was committed by someone.
    if (p.progress.Empty() && p.committed < r.Offset) p.committed = r.Offset;
    p.progress.Read(r.Offset);
    outstanding_.fetch_add(p.progress.Outstanding() - before);
  }
}

Status KafkaMeta::Done(std::span<const offset::Offset> records, bool commit) {
  {
    std::lock_guard lock(mu_);
    int64_t done = 0;
    Partition* p = nullptr;
    std::string_view last_topic;
    int64_t last_partition = -1;
    for (const auto& o : records) {
      // The lookup result is reused for a run of one partition, including null for a partition not
      // owned, whose records are then skipped.
      if (o.name() != last_topic || o.Start != last_partition) {
        p = find(o.name(), static_cast<int32_t>(o.Start));
        last_topic = o.name();
        last_partition = o.Start;
      }
      if (p && p->progress.Done(o.End)) ++done;
    }
    if (done > 0) {
      outstanding_.fetch_sub(done);
      // Set after the progress has changed, so a committer that clears the flag and then takes mu_
      // finds these records.
      dirty_.store(true);
    }
  }
  // Positions held back earlier go out with this call too.
  if (!commit || !dirty_.load()) return {};
  return commitLoop();
}

Status KafkaMeta::CommitPending() {
  if (!dirty_.load()) return {};
  return commitLoop();
}

// Senders that find a commit running leave their positions to it (dirty_):
// the running committer goes round again, so nothing waits behind a slow
// commit and the last positions are never left behind.
Status KafkaMeta::commitLoop() {
  Status result;
  while (true) {
    if (!Consumer || !Consumer->CommitsAllowed()) return result;
    std::unique_lock commit_lock(commitMu_, std::try_to_lock);
    // Ok here does not mean committed: the flag is left to the lock's holder or a later call.
    if (!commit_lock.owns_lock()) return result;
    // The flag is cleared before positions are collected. A Done arriving after the collection
    // sets it again and causes another round; clearing it afterwards would lose that record's
    // position.
    while (dirty_.exchange(false)) {
      std::vector<PartitionPosition> positions;
      {
        std::lock_guard lock(mu_);
        positions = pendingLocked({});
      }
      if (Status s = commitPositions(std::move(positions)); !s) {
        result = s;
        // Kept pending: a later delivery or CommitPending tries again.
        dirty_.store(true);
        return result;
      }
      if (!Consumer->CommitsAllowed()) return result;
    }
    commit_lock.unlock();
    // A sender may set the flag after the last exchange yet fail try_lock before the unlock; this
    // second look picks up its position.
    if (!dirty_.load()) return result;
  }
}

// The caller holds mu_. An empty `only` means every partition. Example: with 5, 6 and 7 read,
// committed is 5; once 5 and 7 are done the position is 6, and once 6 is done it is 8.
std::vector<PartitionPosition> KafkaMeta::pendingLocked(std::span<const TopicPartition> only) const {
  std::vector<PartitionPosition> out;
  auto add = [&](const std::string& topic, int32_t partition, const Partition& p) {
    const int64_t pos = p.progress.Committable();
    if (pos > p.committed) out.push_back(PartitionPosition{topic, partition, pos});
  };
  if (only.empty()) {
    for (const auto& [topic, parts] : topics_) {
      for (const auto& [partition, p] : parts) add(topic, partition, p);
    }
    return out;
  }
  for (const auto& tp : only) {
    auto t = topics_.find(tp.topic);
    if (t == topics_.end()) continue;
    auto p = t->second.find(tp.partition);
    if (p != t->second.end()) add(tp.topic, tp.partition, p->second);
  }
  return out;
}

Status KafkaMeta::commitPositions(std::vector<PartitionPosition> positions) {
  if (positions.empty()) return {};
  // A refused commit changes no record here, so the same positions are still ahead of `committed`
  // at the next try.
  if (Status s = Consumer->CommitSync(positions); !s) return s;
  std::vector<offset::Offset> committed;
  committed.reserve(positions.size());
  {
    std::lock_guard lock(mu_);
    for (const auto& pos : positions) {
      // A partition revoked meanwhile is gone; its commit still stands.
      if (Partition* p = find(pos.topic, pos.partition)) p->committed = std::max(p->committed, pos.offset);
    }
  }
  IndexKey last;
  for (const auto& pos : positions) {
    offset::Offset o;
    if (!last || *last != pos.topic) last = MakeIndexKey(pos.topic);
    o.Name = last;
    o.Start = pos.partition;
    o.End = pos.offset;
    committed.push_back(std::move(o));
  }
  UpdateOffset(committed);
  return {};
}

// Waits for a running commit instead of leaving the work to it, because the positions must go out
// before the partitions are forgotten. They are forgotten even if the commit fails; the caller
// gets that error.
Status KafkaMeta::Revoke(std::span<const TopicPartition> tps, bool commit) {
  if (tps.empty()) return {};
  Status result;
  std::lock_guard commit_lock(commitMu_);
  if (Consumer && commit) {
    std::vector<PartitionPosition> positions;
    {
      std::lock_guard lock(mu_);
      positions = pendingLocked(tps);
    }
    result = commitPositions(std::move(positions));
  }
  std::lock_guard lock(mu_);
  for (const auto& tp : tps) {
    auto t = topics_.find(tp.topic);
    if (t == topics_.end()) continue;
    auto p = t->second.find(tp.partition);
    if (p == t->second.end()) continue;
    // Records still on their way leave the count now, as a later Done no longer finds their
    // partition and subtracts nothing.
    outstanding_.fetch_sub(p->second.progress.Outstanding());
    t->second.erase(p);
    if (t->second.empty()) topics_.erase(t);
  }
  return result;
}

}  // namespace ferrow::offset
