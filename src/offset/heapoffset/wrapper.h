#pragma once
// heapoffset::Wrapper: the delivered byte ranges of one tracked file.
//
// Ranges [Start, End) arrive in any order, several senders at once. The wrapper
// keeps `Offsets`, a sorted list of disjoint, non-touching ranges (overlapping
// or adjacent ranges are merged), and from it:
//   Latest      the End of the first range: the committed offset, where reading
//               resumes after a restart;
//   CurrentMax  the highest End received (after a restore: End of the last range).
// Every range beyond the first gap is kept, so a restarted reader can skip
// ranges delivered before the restart (`initOffset`, consumed by ReadInitOffset).
//
// Merging: a hand-over of n ranges is coalesced and merged into `Offsets` in one
// linear pass under the wrapper's lock (`updating`). Small hand-overs against a
// large backlog are parked in a pending list and merged once they exceed
// `limit` (or a quarter of the backlog), and on every merge tick; readers of the
// ranges (export, Latest()) merge pending ranges first. There is no task per
// file: the owner's merge tick plays the "updates task" (see OffsetsMap).
//
// States: wrapperActive (a range arrived), wrapperIdle (quiet for the idle
// threshold; the update process ends at the next tick once a single range is
// left: `deleted` 1), wrapperClosed (idle and ended), wrapperMissing (the file
// is gone). A new range makes any state active again.
//
// JSON form (the offset file): {"Offsets":[{"Start":a,"End":b},...],"Latest":n,
// "CurrentMax":n,"Size":n,"Fname":"...","Inode":"...","LastUpdated":"<RFC 3339>",
// "Fingerprint":"<len>:<hex>"}. "Fingerprint" (the identity of the file's first
// bytes, utils/files/fingerprint.h) is written only when known; decoders that
// look members up by name ignore it, and a record without it is identified by
// its inode alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "offset/heapoffset/marshalable.h"
#include "offset/result.h"
#include "utils/files/fingerprint.h"
#include "utils/result.h"

namespace ferrow::offset {
struct WrittenRecord;
}  // namespace ferrow::offset

namespace ferrow::heapoffset {

enum WrapperStatus : int32_t { wrapperActive = 0, wrapperClosed = 1, wrapperMissing = 2, wrapperIdle = 3 };

struct Range {
  int64_t Start = 0;
  int64_t End = 0;
  bool operator==(const Range&) const = default;
};

class Wrapper {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts the changes of a map's exported text: shared by the map and its
  // records, as a record can outlive its map (a copy match holds it).
  using ChangeCount = std::shared_ptr<std::atomic<uint64_t>>;

  // A wrapper created at run time holds the single range [0, 0). Every change
  // of its JSON form bumps `changes` (none given: a count of its own).
  Wrapper(std::string fname, std::string inode, int64_t size, int limit, ChangeCount changes = nullptr);
  // Restored from the offset file; Decode fails when a member has the wrong type.
  static Result<std::unique_ptr<Wrapper>> Decode(const nlohmann::json& j, ChangeCount changes = nullptr);
  // The same from a record in the written form (offset::ForEachWrittenRecord).
  static Result<std::unique_ptr<Wrapper>> DecodeWritten(const offset::WrittenRecord& r, ChangeCount changes = nullptr);

  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  // --- Hand-over (callers: OffsetsMap). Takes the lock once for the whole span.
  // Ranges with End <= Start (or End == 0) are ignored. Marks the wrapper active
  // and stamps LastUpdated.
  void PushBatch(const offset::Offset* ranges, size_t n);
  void Push(Range r);

  // Full sort and merge of everything held (the tick and the restore do this).
  void Merge();
  // After a restore: sort and merge, set initOffset to the merged ranges,
  // CurrentMax to the end of the last range, Latest to the end of the first.
  void PrepareRestored();

  // The restart skip (see offset::Wrapper::ReadInitOffset).
  std::pair<int64_t, int64_t> ReadInitOffset(int64_t position);

  // --- Observers (merge pending ranges first).
  int64_t Latest();
  int64_t CurrentMax();
  std::vector<Range> Offsets();
  std::vector<Range> InitOffsets();  // empty when fewer than two ranges were restored
  // Appends the JSON form.
  void AppendJSON(std::string& out);
  // Appends "<Fname as JSON string>":<JSON form> (one lock for both).
  void AppendMember(std::string& out);

  // --- Shared state, atomic.
  std::atomic<int32_t> status{wrapperActive};
  std::atomic<uint32_t> deleted{0};
  MarshalableAtomicInt64 Size;
  MarshalableAtomicTime LastUpdated;

  // Fname follows the file's current path ("inode" keys); guarded by the lock.
  std::string GetFname();
  void FnameInto(std::string& out);  // no allocation once `out` is large enough
  void SetFname(std::string_view fname);

  // Names the record in the offset journal of this process (unique per process).
  const uint64_t Serial = NextSerial();
  // Stored in the offsets map (false once retired, reset or removed): only
  // tracked records are journaled, as only they are exported.
  std::atomic<bool> Tracked{true};
  const std::string& Inode() const { return inode_; }
  utils::files::Fingerprint GetFingerprint();
  void SetFingerprint(const utils::files::Fingerprint& fp);
  // How far a reader of this run got in the file (0: none did).
  std::atomic<int64_t> ReadPosition{0};

  // Ranges delivered from now on below `limit` are handed to `copy` too: it
  // repeats this file's first `limit` bytes.
  void ForwardTo(const std::shared_ptr<Wrapper>& copy, int64_t limit);
  // The copy ForwardTo named (null when none or gone) and its limit.
  std::shared_ptr<Wrapper> Forward(int64_t* limit);

  // A change of the JSON form (whoever stores Size notes it), counted in the
  // count given at construction: that of the map holding the record, so one
  // map's changes cost another map no export. Release: an export that reads
  // the count (acquire) sees what was stored before it, Size included.
  void NoteChange() { changes_->fetch_add(1, std::memory_order_release); }
  // In its owner's list of wrappers the merge tick visits (OffsetsMap).
  std::atomic<bool> Ticking{false};
  // In its owner's list of closed records (OffsetsMap's checker).
  std::atomic<bool> InClosedList{false};

  // Merge tick: active -> sort and merge; not active with a single range left
  // -> end the update process (returns true).
  bool Tick();
  // Stop request (ResetOffset): ends the update process.
  void Stop();

 private:
  explicit Wrapper(ChangeCount changes);
  static uint64_t NextSerial();
  void MergePendingLocked();
  void MergeSortedRunLocked(const std::vector<Range>& run);
  void EndUpdatesLocked();
  void AppendJSONLocked(std::string& out);

  ChangeCount changes_;
  std::mutex updating_;
  int limit_ = 0;
  std::vector<Range> offsets_;   // sorted, disjoint (after MergePendingLocked)
  std::vector<Range> pending_;   // small hand-overs not yet merged
  std::vector<Range> scratch_;   // reused by the linear merge
  std::vector<Range> run_;       // reused for an incoming hand-over
  int64_t latest_ = 0;
  int64_t currentMax_ = 0;
  std::vector<Range> initOffset_;
  size_t initPos_ = 0;
  int64_t sortLimit_ = 0;
  std::string fname_;
  std::string inode_;
  utils::files::Fingerprint fingerprint_;
  std::atomic<bool> hasForward_{false};
  std::weak_ptr<Wrapper> forward_;  // guarded by updating_
  int64_t forwardLimit_ = 0;
};

}  // namespace ferrow::heapoffset
