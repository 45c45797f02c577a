/*
 * Counts down the pieces of each split line under one mutex, keyed by range, so that Settle can
 * filter a caller's list in place and let one range through per line.
 */
#include "runner/split_ledger.h"

#include <algorithm>

namespace ferrow::runner {

void SplitLedger::Register(const offset::Offset& range, size_t pieces) {
  if (pieces <= 1) return;
  std::lock_guard lock(mu_);
  auto [it, fresh] = lines_.try_emplace(KeyOf(range));
  if (fresh) {
    it->second.range = range;
    outstanding_.fetch_add(1, std::memory_order_release);
  }
  // Adds rather than assigns: a range registered again before it settled, with 3 pieces and then
  // 2, waits for all 5 and comes out once.
  it->second.remaining += pieces;
}

void SplitLedger::Settle(std::vector<offset::Offset>& ranges) {
  if (outstanding_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(mu_);
  auto keep = ranges.begin();
  for (auto& r : ranges) {
    auto it = lines_.find(KeyOf(r));
    if (it != lines_.end()) {
      Entry& e = it->second;
      e.delivered = e.delivered || !r.Invalid;
      if (--e.remaining > 0) continue;
      r.Invalid = !e.delivered;
      lines_.erase(it);
      outstanding_.fetch_sub(1, std::memory_order_release);
    }
    if (&*keep != &r) *keep = std::move(r);
    ++keep;
  }
  ranges.erase(keep, ranges.end());
}

}  // namespace ferrow::runner
