#include "runner/split_ledger.h"

#include <gtest/gtest.h>

namespace ferrow::runner {
namespace {

offset::Offset Range(const offset::IndexKey& key, int64_t start, int64_t end, bool invalid = false) {
  offset::Offset o;
  o.Name = key;
  o.Start = start;
  o.End = end;
  o.Invalid = invalid;
  return o;
}

TEST(SplitLedger, ARangeGoesOnOnlyWithTheLastPieceOfItsLine) {
  SplitLedger ledger;
  const auto a = offset::MakeIndexKey("/d/a.log");
  const auto b = offset::MakeIndexKey("/d/b.log");
  ledger.Register(Range(a, 0, 10), 3);
  ledger.Register(Range(b, 0, 10), 1);  // one piece: never held
  EXPECT_EQ(ledger.Outstanding(), 1u);

  // Sender 1 delivered one piece of the split line, and other lines.
  std::vector<offset::Offset> first = {Range(a, 10, 20), Range(a, 0, 10), Range(b, 0, 10)};
  ledger.Settle(first);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Start, 10);
  EXPECT_EQ(first[1].name(), "/d/b.log");

  // Sender 2: one piece delivered, one rejected: the range goes on, valid.
  std::vector<offset::Offset> second = {Range(a, 0, 10, true)};
  ledger.Settle(second);
  EXPECT_TRUE(second.empty());
  std::vector<offset::Offset> third = {Range(a, 0, 10)};
  ledger.Settle(third);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_FALSE(third[0].Invalid);
  EXPECT_EQ(ledger.Outstanding(), 0u);

  // Same text, another key object (a file read again after a rotation) is
  // another line; every piece rejected leaves the range invalid.
  ledger.Register(Range(a, 0, 10), 2);
  std::vector<offset::Offset> other = {Range(offset::MakeIndexKey("/d/a.log"), 0, 10)};
  ledger.Settle(other);
  EXPECT_EQ(other.size(), 1u);
  std::vector<offset::Offset> rejected = {Range(a, 0, 10, true), Range(a, 0, 10, true)};
  ledger.Settle(rejected);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_TRUE(rejected[0].Invalid);
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

}  // namespace
}  // namespace ferrow::runner
