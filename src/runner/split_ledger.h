#pragma once
// SplitLedger: holds back the range of a read line that the parser split
// into several lines until every one of them was delivered or rejected.
//
// Each line made from a read line carries that line's range, and senders
// report the ranges of the lines they delivered. Without the ledger the
// range of a split line would reach the offsets map (or the Kafka commit)
// with the first delivered piece, and a restart after a partial delivery
// would lose the rest.
//
//   station:            Register(range, m)   before the m pieces are passed on
//   senders, rejections: Settle(ranges)      keeps only ranges whose last piece
//                                            this was (and every unsplit one)
//
// With no split line outstanding Settle costs one atomic load.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "offset/result.h"

namespace ferrow::runner {

class SplitLedger {
 public:
  void Register(const offset::Offset& range, size_t pieces);
  // Removes from `ranges` every piece that is not the last of its line; the
  // last one stays, Invalid only when every piece of the line was rejected.
  void Settle(std::vector<offset::Offset>& ranges);
  size_t Outstanding() const { return outstanding_.load(std::memory_order_acquire); }

 private:
  struct Key {
    const std::string* name;  // the shared index key (kept alive by `entry.range`)
    int64_t start, end;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.name) ^ (std::hash<int64_t>()(k.start) * 31) ^
             (std::hash<int64_t>()(k.end) * 1000003);
    }
  };
  struct Entry {
    offset::Offset range;
    size_t remaining = 0;
    bool delivered = false;  // some piece was delivered, not rejected
  };
  static Key KeyOf(const offset::Offset& o) { return Key{o.Name.get(), o.Start, o.End}; }

  std::atomic<size_t> outstanding_{0};
  std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> lines_;
};

}  // namespace ferrow::runner
