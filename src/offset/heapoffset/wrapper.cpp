/*
 * Tracks, for one file, which byte ranges have been delivered, as a list sorted by start with gaps
 * in between; the end of the first range is the committed offset. Ranges enter through PushBatch,
 * which merges them at once or parks them in pending_, so whatever reads the list or the committed
 * offset folds pending_ in first. A record decoded from the offset file has to pass through
 * PrepareRestored before it takes ranges or answers ReadInitOffset. The update process ends in
 * Tick, once an idle record has a single range left, or in Stop regardless of gaps. Range lists
 * and cursors are shared under updating_, and methods ending in Locked expect the caller to hold
 * it.
 */
#include "offset/heapoffset/wrapper.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "offset/heapoffset/json_text.h"
#include "offset/offset_file.h"

namespace ferrow::heapoffset {
namespace {

using json = nlohmann::json;

bool byStart(const Range& a, const Range& b) { return a.Start < b.Start; }

void appendInt(std::string& out, int64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

// Appends the ranges of `src` (sorted by Start) to `out`, coalescing every range
// that overlaps or touches the last one written.
inline void appendCoalesced(std::vector<Range>& out, const Range& r) {
  if (!out.empty() && r.Start <= out.back().End) {
    // The end only grows: [2,5] arriving after [0,10] leaves [0,10] as it is.
    if (r.End > out.back().End) out.back().End = r.End;
    if (r.Start < out.back().Start) out.back().Start = r.Start;
  } else {
    out.push_back(r);
  }
}

// A missing or null field leaves *out at its default and is no error; a number such as 1.0 is
// refused because it is not stored as an integer.
Status readInt(const json& j, const char* name, int64_t* out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return OkStatus();
  if (!it->is_number_integer()) return Errorf("json: cannot unmarshal {} into field {} of type int64", it->type_name(), name);
  *out = it->get<int64_t>();
  return OkStatus();
}

Status readString(const json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return Errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(), name);
  *out = it->get<std::string>();
  return OkStatus();
}

// Gives a record made without a shared counter one of its own, so changes_ is never null.
Wrapper::ChangeCount orOwnCount(Wrapper::ChangeCount c) {
  return c ? std::move(c) : std::make_shared<std::atomic<uint64_t>>(0);
}

}  // namespace

// ---------------------------------------------------------------- wrapper

Wrapper::Wrapper(ChangeCount changes) : changes_(orOwnCount(std::move(changes))) { NoteChange(); }

Wrapper::Wrapper(std::string fname, std::string inode, int64_t size, int limit, ChangeCount changes)
    : Size(size),
      changes_(orOwnCount(std::move(changes))),
      limit_(limit),
      fname_(std::move(fname)),
      inode_(std::move(inode)) {
  // The empty range at 0 pins the committed offset to the start of the file. If [100,200] arrives
  // first, the list is [0,0],[100,200] and latest_ stays 0; once [0,100] follows, everything joins
  // to [0,200] and latest_ becomes 200.
  offsets_.push_back(Range{0, 0});
  LastUpdated.Store(std::chrono::system_clock::now());
  NoteChange();
}

// Ranges are taken in the order stored, without sorting or joining; that is left to
// PrepareRestored. Absent fields keep their defaults, while a field of the wrong type fails the
// whole record, except for the fingerprint.
Result<std::unique_ptr<Wrapper>> Wrapper::Decode(const json& j, ChangeCount changes) {
  if (!j.is_object()) return Errorf("json: cannot unmarshal {} into Go value of type heapoffset.Wrapper", j.type_name());
  std::unique_ptr<Wrapper> w(new Wrapper(std::move(changes)));
  if (auto it = j.find("Offsets"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("json: cannot unmarshal {} into field Offsets", it->type_name());
    w->offsets_.reserve(it->size());
    for (const auto& o : *it) {
      if (!o.is_object()) return Errorf("json: cannot unmarshal {} into field Offsets of type offset.Offset", o.type_name());
      Range r;
      if (auto st = readInt(o, "Start", &r.Start); !st) return st.error();
      if (auto st = readInt(o, "End", &r.End); !st) return st.error();
      w->offsets_.push_back(r);
    }
  }
  if (auto st = readInt(j, "Latest", &w->latest_); !st) return st.error();
  if (auto st = readInt(j, "CurrentMax", &w->currentMax_); !st) return st.error();
  if (auto it = j.find("Size"); it != j.end() && !it->is_null()) {
    if (auto st = w->Size.UnmarshalJSON(*it); !st) return st.error();
  }
  if (auto st = readString(j, "Fname", &w->fname_); !st) return st.error();
  if (auto st = readString(j, "Inode", &w->inode_); !st) return st.error();
  if (auto it = j.find("LastUpdated"); it != j.end() && !it->is_null()) {
    if (auto st = w->LastUpdated.UnmarshalJSON(*it); !st) return st.error();
  }
  // Optional: a malformed fingerprint only makes the identity unknown.
  if (auto it = j.find("Fingerprint"); it != j.end() && it->is_string()) {
    w->fingerprint_ = utils::files::Fingerprint::Parse(it->get_ref<const std::string&>());
  }
  return w;
}

// Builds the same record as Decode from fields that are already parsed, so only the timestamp can
// make it fail.
Result<std::unique_ptr<Wrapper>> Wrapper::DecodeWritten(const offset::WrittenRecord& r, ChangeCount changes) {
  std::unique_ptr<Wrapper> w(new Wrapper(std::move(changes)));
  w->offsets_.reserve(r.offsets.size());
  for (const auto& o : r.offsets) w->offsets_.push_back(Range{o.start, o.end});
  w->latest_ = r.latest;
  w->currentMax_ = r.current_max;
  w->Size.Store(r.size);
  w->fname_.assign(r.fname);
  w->inode_.assign(r.inode);
  auto ns = MarshalableAtomicTime::Parse(r.last_updated);
  if (!ns) return ns.error();
  w->LastUpdated.StoreUnixNano(*ns);
  if (r.has_fingerprint) w->fingerprint_ = utils::files::Fingerprint::Parse(r.fingerprint);
  return w;
}

void Wrapper::Push(Range r) {
  offset::Offset o;
  o.Start = r.Start;
  o.End = r.End;
  PushBatch(&o, 1);
}

// Even a batch with nothing delivered marks the record active and refreshes LastUpdated.
void Wrapper::PushBatch(const offset::Offset* ranges, size_t n) {
  std::lock_guard lock(updating_);
  status.store(wrapperActive);
  LastUpdated.Store(std::chrono::system_clock::now());
  NoteChange();
  run_.clear();
  bool sorted = true;
  for (size_t i = 0; i < n; ++i) {
    const offset::Offset& o = ranges[i];
    if (o.End == 0 || o.End <= o.Start) continue;  // nothing delivered
    // Raised before the range is merged or parked, which is why CurrentMax can answer without
    // folding pending_.
    if (o.End > currentMax_) currentMax_ = o.End;
    // The lines of a batch mostly follow each other in their file: one range
    // for each such run keeps the merge below short.
    if (!run_.empty() && o.Start == run_.back().End) {
      // For example, [0,10],[10,25],[40,50] becomes the run [0,25],[40,50].
      run_.back().End = o.End;
      continue;
    }
    if (!run_.empty() && o.Start < run_.back().Start) sorted = false;
    run_.push_back(Range{o.Start, o.End});
  }
  if (run_.empty()) return;
  sortLimit_ += static_cast<int64_t>(run_.size());
  // A small hand-over against a large backlog waits in `pending_`, so that a
  // stream of single ranges does not rewrite the whole list each time.
  if (run_.size() * 4 < offsets_.size()) {
    pending_.insert(pending_.end(), run_.begin(), run_.end());
    // The bound grows with the list, so the cost of a full rewrite is spread over many hand-overs:
    // with limit_ 100 and 1000 stored ranges, the 251st parked range triggers the merge.
    const size_t threshold = std::max<size_t>(static_cast<size_t>(limit_), offsets_.size() / 4);
    if (pending_.size() > threshold) MergePendingLocked();
    return;
  }
  if (!sorted) std::sort(run_.begin(), run_.end(), byStart);
  MergeSortedRunLocked(run_);
}

void Wrapper::MergePendingLocked() {
  if (pending_.empty()) return;
  std::sort(pending_.begin(), pending_.end(), byStart);
  MergeSortedRunLocked(pending_);
  pending_.clear();
}

// Needs updating_, a non-empty run sorted by Start, and offsets_ already sorted with gaps; without
// that order the binary search below would be meaningless. Merging [30,50] into
// [0,10],[20,30],[50,60] keeps [0,10] untouched and joins the rest to [20,60], so latest_ is 10.
void Wrapper::MergeSortedRunLocked(const std::vector<Range>& run) {
  // Ranges ending before the run's first start cannot touch it: keep them in place.
  const int64_t first = run.front().Start;
  // The comparison is strict so that a range ending exactly where the run starts is taken into the
  // merge and joined instead of staying separate.
  auto keep = std::partition_point(offsets_.begin(), offsets_.end(), [&](const Range& r) { return r.End < first; });
  const size_t k = static_cast<size_t>(keep - offsets_.begin());
  scratch_.clear();
  size_t i = k, j = 0;
  while (i < offsets_.size() || j < run.size()) {
    if (j == run.size() || (i < offsets_.size() && offsets_[i].Start <= run[j].Start)) {
      appendCoalesced(scratch_, offsets_[i++]);
    } else {
      appendCoalesced(scratch_, run[j++]);
    }
  }
  offsets_.resize(k);
  offsets_.insert(offsets_.end(), scratch_.begin(), scratch_.end());
  latest_ = offsets_.front().End;
}

// Unlike MergeSortedRunLocked this accepts offsets_ in any order, as a decoded record may have
// them. An empty list returns early and leaves latest_ as it was.
void Wrapper::Merge() {
  std::lock_guard lock(updating_);
  if (!pending_.empty()) {
    offsets_.insert(offsets_.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }
  if (offsets_.empty()) return;
  // Ranges in order with gaps between them (a restored record, nearly
  // always) stay as they are: no sort, no second list.
  bool merged = true;
  for (size_t i = 1; i < offsets_.size() && merged; ++i) {
    // Touching ranges such as [0,10],[10,20] count as unmerged, because they still have to become
    // one.
    merged = offsets_[i].Start > offsets_[i - 1].Start && offsets_[i].Start > offsets_[i - 1].End;
  }
  if (!merged) {
    std::stable_sort(offsets_.begin(), offsets_.end(), byStart);
    scratch_.clear();
    for (const Range& r : offsets_) appendCoalesced(scratch_, r);
    offsets_.swap(scratch_);
  }
  latest_ = offsets_.front().End;
  sortLimit_ = 0;
}

// Merge comes first, as it takes updating_ itself and the steps below rely on sorted, separate
// ranges.
void Wrapper::PrepareRestored() {
  NoteChange();
  Merge();
  std::lock_guard lock(updating_);
  // The last range has the greatest end once merged, so this replaces whatever CurrentMax was
  // stored.
  if (!offsets_.empty()) currentMax_ = offsets_.back().End;
  // A single range leaves nothing to skip: most restored records keep no copy.
  if (offsets_.size() >= 2) {
    // A snapshot for ReadInitOffset, which later hand-overs to offsets_ do not alter.
    initOffset_ = offsets_;
  } else {
    std::vector<Range>().swap(initOffset_);
  }
  initPos_ = 0;
  sortLimit_ = offsets_.empty() ? 0 : static_cast<int64_t>(offsets_.size()) - 1;
  deleted.store(0);
  status.store(wrapperActive);
}

// Returns currentMax_ and where to read on; 0 as the second value means no range is left to skip.
// The cursor only moves forward, by at most one range per call, so positions must ascend. With
// [0,100],[200,300],[400,500], position 100 gives {500,100}, 200 gives {500,300}, 400 gives
// {500,500}, and after that {500,0}.
std::pair<int64_t, int64_t> Wrapper::ReadInitOffset(int64_t position) {
  std::lock_guard lock(updating_);
  if (initOffset_.size() - initPos_ < 2) return {currentMax_, 0};
  const Range& next = initOffset_[initPos_ + 1];
  if (next.Start > position) return {currentMax_, position};
  ++initPos_;
  return {currentMax_, next.End};
}

int64_t Wrapper::Latest() {
  std::lock_guard lock(updating_);
  // A parked range may be the one that closes the first gap, so latest_ can lag behind until it is
  // folded in.
  MergePendingLocked();
  return latest_;
}

int64_t Wrapper::CurrentMax() {
  std::lock_guard lock(updating_);
  return currentMax_;
}

void Wrapper::ForwardTo(const std::shared_ptr<Wrapper>& copy, int64_t limit) {
  std::lock_guard lock(updating_);
  forward_ = copy;
  forwardLimit_ = limit;
  // Set last, with release order, to pair with the acquire load in Forward, which lets records
  // without a copy skip the lock.
  hasForward_.store(true, std::memory_order_release);
}

// Returns null when no copy was set, leaving *limit untouched, and also when the copy no longer
// exists, in which case *limit is written.
std::shared_ptr<Wrapper> Wrapper::Forward(int64_t* limit) {
  if (!hasForward_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(updating_);
  *limit = forwardLimit_;
  return forward_.lock();
}

std::vector<Range> Wrapper::Offsets() {
  std::lock_guard lock(updating_);
  MergePendingLocked();
  return offsets_;
}

std::vector<Range> Wrapper::InitOffsets() {
  std::lock_guard lock(updating_);
  // Starts at the cursor, so the range ReadInitOffset skipped last is still included.
  return std::vector<Range>(initOffset_.begin() + static_cast<std::ptrdiff_t>(initPos_), initOffset_.end());
}

std::string Wrapper::GetFname() {
  std::lock_guard lock(updating_);
  return fname_;
}

void Wrapper::FnameInto(std::string& out) {
  std::lock_guard lock(updating_);
  out.assign(fname_);
}

uint64_t Wrapper::NextSerial() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

void Wrapper::SetFname(std::string_view fname) {
  std::lock_guard lock(updating_);
  // Only a real difference counts as a change; otherwise the next export would encode an unchanged
  // state again.
  if (fname_ != fname) NoteChange();
  fname_.assign(fname);
}

utils::files::Fingerprint Wrapper::GetFingerprint() {
  std::lock_guard lock(updating_);
  return fingerprint_;
}

void Wrapper::SetFingerprint(const utils::files::Fingerprint& fp) {
  std::lock_guard lock(updating_);
  if (!(fingerprint_ == fp)) NoteChange();
  fingerprint_ = fp;
}

// Writes the field names Decode reads. Folding the parked ranges first keeps Offsets and Latest
// consistent with each other in the output.
void Wrapper::AppendJSONLocked(std::string& out) {
  MergePendingLocked();
  out += "{\"Offsets\":[";
  bool firstRange = true;
  for (const Range& r : offsets_) {
    if (!firstRange) out += ',';
    firstRange = false;
    out += "{\"Start\":";
    appendInt(out, r.Start);
    out += ",\"End\":";
    appendInt(out, r.End);
    out += '}';
  }
  out += "],\"Latest\":";
  appendInt(out, latest_);
  out += ",\"CurrentMax\":";
  appendInt(out, currentMax_);
  out += ",\"Size\":";
  appendInt(out, Size.Load());
  out += ",\"Fname\":";
  AppendJSONString(out, fname_);
  out += ",\"Inode\":";
  AppendJSONString(out, inode_);
  out += ",\"LastUpdated\":";
  LastUpdated.AppendJSON(out);
  if (fingerprint_.known()) {
    out += ",\"Fingerprint\":";
    AppendJSONString(out, fingerprint_.Text());
  }
  out += '}';
}

void Wrapper::AppendJSON(std::string& out) {
  std::lock_guard lock(updating_);
  AppendJSONLocked(out);
}

// The key and the Fname inside the object are written under one lock, so a concurrent SetFname
// cannot make them differ.
void Wrapper::AppendMember(std::string& out) {
  std::lock_guard lock(updating_);
  AppendJSONString(out, fname_);
  out += ':';
  AppendJSONLocked(out);
}

void Wrapper::EndUpdatesLocked() {
  log::Infof("file[{}] exits update offset", fname_);
  deleted.store(1);
  status.store(wrapperIdle);
  // A record that ended may stay quiet for long (most of many files do): it
  // keeps no room for merges it may never do again.
  std::vector<Range>().swap(scratch_);
  std::vector<Range>().swap(run_);
  // Stop can get here with ranges still parked; they must survive, and the next reader folds them
  // in.
  if (pending_.empty()) std::vector<Range>().swap(pending_);
  if (offsets_.capacity() > offsets_.size()) offsets_.shrink_to_fit();
}

// Returns true only on the call that ends the update process.
bool Wrapper::Tick() {
  std::lock_guard lock(updating_);
  if (deleted.load() == 1) return false;
  MergePendingLocked();
  if (status.load() == wrapperActive) {
    sortLimit_ = 0;
    return false;
  }
  // One range means no gap is left to wait for: an idle record with [0,300] ends here, while
  // [0,100],[200,300] stays open until [100,200] arrives. The parked ranges were folded in above
  // because one of them may have closed the last gap.
  if (offsets_.size() == 1) {
    log::Infof("close {} update offset process,finish merge", fname_);
    EndUpdatesLocked();
    return true;
  }
  return false;
}

// Ends the update process even with gaps left, and does nothing if it has already ended.
void Wrapper::Stop() {
  std::lock_guard lock(updating_);
  if (deleted.load() == 1) return;
  log::Warnf("file got diff,stop update!");
  EndUpdatesLocked();
}

}  // namespace ferrow::heapoffset
