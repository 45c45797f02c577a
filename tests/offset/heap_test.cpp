// The per-file record of delivered ranges: merging, Latest/CurrentMax, the
// restart skip, the end of the update process and the JSON form.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include "offset/heapoffset/wrapper.h"

namespace ferrow::heapoffset {
namespace {

using Ranges = std::vector<Range>;

// A fresh record of size 0, which starts out holding the single range {0, 0}.
std::unique_ptr<Wrapper> NewWrapper() { return std::make_unique<Wrapper>("/var/log/a.log", "1_2", 0, 100); }

TEST(HeapWrapper, WorkedSequence) {
  auto w = NewWrapper();
  EXPECT_EQ(w->Offsets(), (Ranges{{0, 0}}));
  // The range leaves a gap before it, so Latest stays at 0 while CurrentMax moves to 20 at once.
  w->Push({10, 20});
  EXPECT_EQ(w->Latest(), 0);
  EXPECT_EQ(w->CurrentMax(), 20);
  w->Push({0, 10});
  w->Tick();
  EXPECT_EQ(w->Latest(), 20);
  EXPECT_EQ(w->CurrentMax(), 20);
  EXPECT_EQ(w->Offsets(), (Ranges{{0, 20}}));
}

// Latest is the end of the range that begins at 0, and CurrentMax the highest end of all; they
// differ as long as a gap is left.
struct MergeCase {
  const char* name;
  Ranges pushed;        // one Push each, in this order
  Ranges want;          // ranges held afterwards
  int64_t latest;
  int64_t current_max;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the bytes of
// the struct.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class HeapMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(HeapMerge, HoldsDisjointRanges) {
  const MergeCase& c = GetParam();
  auto w = NewWrapper();
  for (const Range& r : c.pushed) w->Push(r);
  // Merges whatever the pushes left waiting before the state is compared.
  w->Tick();
  EXPECT_EQ(w->Offsets(), c.want);
  EXPECT_EQ(w->Latest(), c.latest);
  EXPECT_EQ(w->CurrentMax(), c.current_max);
}

// In gap_kept Latest stops at 100 although 300 was reached. In no_prefix the initial {0, 0}
// remains as the first range, so Latest is 0. Ranges whose end is not above their start change
// nothing, not even CurrentMax.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeapMerge,
    ::testing::Values(
        MergeCase{"adjacent_in_order", {{0, 10}, {10, 20}, {20, 30}}, {{0, 30}}, 30, 30},
        MergeCase{"adjacent_reversed", {{20, 30}, {10, 20}, {0, 10}}, {{0, 30}}, 30, 30},
        MergeCase{"overlap", {{0, 15}, {10, 20}}, {{0, 20}}, 20, 20},
        MergeCase{"contained", {{0, 100}, {20, 30}}, {{0, 100}}, 100, 100},
        MergeCase{"duplicate", {{0, 10}, {0, 10}}, {{0, 10}}, 10, 10},
        MergeCase{"gap_kept", {{0, 100}, {200, 300}}, {{0, 100}, {200, 300}}, 100, 300},
        MergeCase{"gap_filled", {{0, 100}, {200, 300}, {100, 200}}, {{0, 300}}, 300, 300},
        MergeCase{"no_prefix", {{50, 60}}, {{0, 0}, {50, 60}}, 0, 60},
        MergeCase{"end_zero_ignored", {{0, 0}, {5, 0}}, {{0, 0}}, 0, 0},
        MergeCase{"empty_and_reversed_ignored", {{7, 7}, {9, 3}}, {{0, 0}}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeapWrapper, InterleavedBatchesEndInOneRange) {
  // Three senders, each holding every third line of a file, hand over batches
  // in a shuffled order; small and large hand-overs take different paths.
  constexpr int kLines = 30000;
  std::vector<std::vector<offset::Offset>> batches;
  for (int sender = 0; sender < 3; ++sender) {
    // Each sender gets 40 batches of 250 lines, 120 in total. Within a batch no two ranges touch:
    // sender 0 starts with 0-10, 30-40, 60-70.
    for (int first = sender; first < kLines; first += 3 * 250) {
      std::vector<offset::Offset> batch;
      for (int line = first; line < std::min(kLines, first + 3 * 250); line += 3) {
        offset::Offset o;
        o.Start = line * 10;
        o.End = line * 10 + 10;
        batch.push_back(o);
      }
      batches.push_back(std::move(batch));
    }
  }
  // Split some batches into single ranges to exercise the pending path.
  std::mt19937 rng(7);
  // The generator has a fixed seed, so a failure can be repeated with the same order.
  std::shuffle(batches.begin(), batches.end(), rng);
  auto w = NewWrapper();
  for (size_t i = 0; i < batches.size(); ++i) {
    // Every fifth batch, 24 of the 120, is handed over one range at a time.
    if (i % 5 == 0) {
      for (const auto& o : batches[i]) w->PushBatch(&o, 1);
    } else {
      w->PushBatch(batches[i].data(), batches[i].size());
    }
  }
  // No Tick has run, so Offsets itself must account for ranges still waiting. 30000 lines of 10
  // bytes end at 300000.
  EXPECT_EQ(w->Offsets(), (Ranges{{0, kLines * 10}}));
  EXPECT_EQ(w->Latest(), kLines * 10);
  EXPECT_EQ(w->CurrentMax(), kLines * 10);
}

TEST(HeapWrapper, UpdateProcessEndsWhenIdleWithOneRange) {
  auto w = NewWrapper();
  w->Push({0, 10});
  w->Push({20, 30});
  // Active: the tick only merges.
  EXPECT_FALSE(w->Tick());
  // Not active but a gap is left: keeps ticking.
  w->status = wrapperIdle;
  // The ranges 0-10 and 20-30 cannot be joined, and two ranges keep the process alive even when
  // idle.
  EXPECT_FALSE(w->Tick());
  EXPECT_EQ(w->deleted.load(), 0u);
  // The gap fills; once idle with one range the process ends.
  w->Push({10, 20});
  // Set again after the push, so that the tick finds the wrapper idle whatever the push did to the
  // status.
  w->status = wrapperIdle;
  EXPECT_TRUE(w->Tick());
  EXPECT_EQ(w->deleted.load(), 1u);
  EXPECT_EQ(w->status.load(), wrapperIdle);
  // An ended wrapper still takes ranges and merges them.
  w->Push({30, 40});
  EXPECT_EQ(w->Offsets(), (Ranges{{0, 40}}));
}

TEST(HeapWrapper, StopEndsTheProcessWithRangesWaiting) {
  auto w = NewWrapper();
  w->Push({0, 10});
  w->Push({50, 60});
  // Unlike Tick, Stop does not wait for the gap between 10 and 50 to fill.
  w->Stop();
  EXPECT_EQ(w->deleted.load(), 1u);
  EXPECT_EQ(w->status.load(), wrapperIdle);
}

TEST(HeapWrapper, RestoreAndRestartSkip) {
  // The ranges are out of order on purpose, and 200-300 overlaps 250-310; after the restore they
  // must be sorted and joined to 200-310. The time has an offset of two hours and comes back in
  // UTC.
  auto j = nlohmann::json::parse(R"({"Offsets":[{"Start":200,"End":300},{"Start":0,"End":100},{"Start":250,"End":310},
      {"Start":400,"End":500}],"Latest":100,"CurrentMax":500,"Size":600,"Fname":"/a.log","Inode":"3_4",
      "LastUpdated":"2024-05-01T10:20:30.5+02:00"})");
  auto w = Wrapper::Decode(j);
  ASSERT_TRUE(w.ok()) << w.error().text();
  (*w)->PrepareRestored();
  EXPECT_EQ((*w)->Offsets(), (Ranges{{0, 100}, {200, 310}, {400, 500}}));
  EXPECT_EQ((*w)->Latest(), 100);
  EXPECT_EQ((*w)->CurrentMax(), 500);
  EXPECT_EQ((*w)->Size.Load(), 600);
  EXPECT_EQ(MarshalableAtomicTime::Format((*w)->LastUpdated.UnixNano()), "2024-05-01T08:20:30.5Z");
  // The reader starts at 100; positions before the next range read on, the
  // next range's start jumps to its end.
  struct Step {
    int64_t position, skip;
  };
  // 150 and 350 lie in gaps, so the result is the position itself. 200 and 400 start a delivered
  // range and give its end. 550 is past CurrentMax, where nothing is left to skip, and gives 0.
  for (Step s : {Step{150, 150}, Step{200, 310}, Step{350, 350}, Step{400, 500}, Step{550, 0}}) {
    auto [current_max, skip] = (*w)->ReadInitOffset(s.position);
    EXPECT_EQ(current_max, 500);
    EXPECT_EQ(skip, s.skip) << "position " << s.position;
  }
}

TEST(HeapWrapper, DecodeRejectsWrongTypes) {
  // Each text has a wrong type or an unreadable value in one place, or is not an object at all.
  for (const char* text : {R"({"Offsets":[{"Start":"0","End":10}]})", R"({"Latest":"x","Offsets":[]})",
                           R"({"Fname":3})", R"({"LastUpdated":"yesterday"})", R"({"Offsets":{}})", R"([1])",
                           R"({"Size":"12"})"}) {
    EXPECT_FALSE(Wrapper::Decode(nlohmann::json::parse(text)).ok()) << text;
  }
  // Absent members are accepted, unlike mistyped ones; a missing LastUpdated reads as the zero
  // time.
  auto w = Wrapper::Decode(nlohmann::json::parse(R"({"Offsets":[{"Start":0,"End":10}]})"));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->LastUpdated.IsZero());
}

TEST(HeapWrapper, JsonFormMembersInOrder) {
  Wrapper w("/logs/a\"b.log", "5_6", 42, 100);
  w.Push({0, 10});
  w.Push({20, 30});
  // Stored after the pushes, so the expected text holds even if a push sets the time.
  w.LastUpdated.StoreUnixNano(1700000000123000000);
  std::string out;
  w.AppendJSON(out);
  // Compared as text, because parsing would hide the member order and the escaped quote in the
  // name.
  EXPECT_EQ(out,
            R"({"Offsets":[{"Start":0,"End":10},{"Start":20,"End":30}],"Latest":10,"CurrentMax":30,"Size":42,)"
            R"("Fname":"/logs/a\"b.log","Inode":"5_6","LastUpdated":"2023-11-14T22:13:20.123Z"})");
}

TEST(MarshalableAtomicTime, TextForm) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  // kZero is the start of year 1 and distinct from 0, the Unix epoch. Trailing zeros of the
  // fraction are dropped, and -1 must borrow from the second before to give .999999999. Each text
  // must also parse back to the same number.
  for (Case c : {Case{MarshalableAtomicTime::kZero, "0001-01-01T00:00:00Z"}, Case{0, "1970-01-01T00:00:00Z"},
                 Case{1, "1970-01-01T00:00:00.000000001Z"}, Case{1700000000100000000, "2023-11-14T22:13:20.1Z"},
                 Case{-1, "1969-12-31T23:59:59.999999999Z"}}) {
    EXPECT_EQ(MarshalableAtomicTime::Format(c.ns), c.text);
    auto parsed = MarshalableAtomicTime::Parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*parsed, c.ns) << c.text;
  }
  // 06:13:20.1 at +08:00 is 22:13:20.1 UTC on the day before.
  EXPECT_EQ(*MarshalableAtomicTime::Parse("2023-11-15T06:13:20.1+08:00"), 1700000000100000000);
  // In turn: empty, no time of day, no zone, a point without digits, month 13, and text after the
  // zone.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z", "2023-13-14T22:13:20Z",
                          "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(MarshalableAtomicTime::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace ferrow::heapoffset
