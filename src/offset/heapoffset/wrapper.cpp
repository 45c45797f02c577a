#include "offset/heapoffset/wrapper.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "offset/heapoffset/json_text.h"

namespace ferrow::heapoffset {
namespace {

using json = nlohmann::json;

bool byStart(const Range& a, const Range& b) { return a.Start < b.Start; }

// Appends the ranges of `src` (sorted by Start) to `out`, coalescing every range
// that overlaps or touches the last one written.
inline void appendCoalesced(std::vector<Range>& out, const Range& r) {
  if (!out.empty() && r.Start <= out.back().End) {
    if (r.End > out.back().End) out.back().End = r.End;
    if (r.Start < out.back().Start) out.back().Start = r.Start;
  } else {
    out.push_back(r);
  }
}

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

}  // namespace

// ---------------------------------------------------------------- atomics

void MarshalableAtomicInt64::AppendJSON(std::string& out) const {
  fmt::format_int f(Load());
  out.append(f.data(), f.size());
}

Status MarshalableAtomicInt64::UnmarshalJSON(const json& j) {
  if (!j.is_number_integer()) return Errorf("json: cannot unmarshal {} into Go value of type int64", j.type_name());
  Store(j.get<int64_t>());
  return OkStatus();
}

MarshalableAtomicTime::TimePoint MarshalableAtomicTime::Load() const {
  int64_t ns = ns_.load();
  if (ns == kZero) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

void MarshalableAtomicTime::Store(TimePoint t) {
  ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

namespace {

void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

void appendInt(std::string& out, int64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

void appendTime(std::string& out, int64_t unix_nano) {
  if (unix_nano == MarshalableAtomicTime::kZero) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  int64_t sec = unix_nano / 1000000000;
  int64_t frac = unix_nano % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  gmtime_r(&t, &tm);
  appendDigits(out, tm.tm_year + 1900, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, frac, width);
  }
  out += 'Z';
}

}  // namespace

std::string MarshalableAtomicTime::Format(int64_t unix_nano) {
  std::string out;
  appendTime(out, unix_nano);
  return out;
}

Result<int64_t> MarshalableAtomicTime::Parse(std::string_view text) {
  auto bad = [&] { return Errorf("parsing time \"{}\" as RFC 3339 failed", text); };
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, s;
  if (!digits(0, 4, &Y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, &M) || text[7] != '-' ||
      !digits(8, 2, &D) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, &h) || text[13] != ':' ||
      !digits(14, 2, &m) || text[16] != ':' || !digits(17, 2, &s)) {
    return bad();
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (n < 9) frac = frac * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    for (size_t k = n; k < 9; ++k) frac *= 10;
  }
  int64_t offset_sec = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, &om)) {
      return bad();
    }
    offset_sec = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && s == 0 && frac == 0 && offset_sec == 0) return kZero;
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  int64_t sec = static_cast<int64_t>(timegm(&tm)) - offset_sec;
  // Outside the range of nanoseconds since 1970 in 64 bits: keep the zero time.
  if (sec <= INT64_MIN / 1000000000 + 1 || sec >= INT64_MAX / 1000000000 - 1) return kZero;
  return sec * 1000000000 + frac;
}

void MarshalableAtomicTime::AppendJSON(std::string& out) const {
  out += '"';
  appendTime(out, ns_.load());
  out += '"';
}

Status MarshalableAtomicTime::UnmarshalJSON(const json& j) {
  if (!j.is_string()) return Errorf("json: cannot unmarshal {} into Go value of type time.Time", j.type_name());
  auto ns = Parse(j.get_ref<const std::string&>());
  if (!ns) return ns.error();
  ns_.store(*ns);
  return OkStatus();
}

// ---------------------------------------------------------------- wrapper

Wrapper::Wrapper(std::string fname, std::string inode, int64_t size, int limit)
    : Size(size), limit_(limit), Fname_(std::move(fname)), Inode_(std::move(inode)) {
  Offsets_.push_back(Range{0, 0});
  LastUpdated.Store(std::chrono::system_clock::now());
}

Result<std::unique_ptr<Wrapper>> Wrapper::Decode(const json& j) {
  if (!j.is_object()) return Errorf("json: cannot unmarshal {} into Go value of type heapoffset.Wrapper", j.type_name());
  std::unique_ptr<Wrapper> w(new Wrapper());
  if (auto it = j.find("Offsets"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("json: cannot unmarshal {} into field Offsets", it->type_name());
    w->Offsets_.reserve(it->size());
    for (const auto& o : *it) {
      if (!o.is_object()) return Errorf("json: cannot unmarshal {} into field Offsets of type offset.Offset", o.type_name());
      Range r;
      if (auto st = readInt(o, "Start", &r.Start); !st) return st.error();
      if (auto st = readInt(o, "End", &r.End); !st) return st.error();
      w->Offsets_.push_back(r);
    }
  }
  if (auto st = readInt(j, "Latest", &w->Latest_); !st) return st.error();
  if (auto st = readInt(j, "CurrentMax", &w->CurrentMax_); !st) return st.error();
  if (auto it = j.find("Size"); it != j.end() && !it->is_null()) {
    if (auto st = w->Size.UnmarshalJSON(*it); !st) return st.error();
  }
  if (auto st = readString(j, "Fname", &w->Fname_); !st) return st.error();
  if (auto st = readString(j, "Inode", &w->Inode_); !st) return st.error();
  if (auto it = j.find("LastUpdated"); it != j.end() && !it->is_null()) {
    if (auto st = w->LastUpdated.UnmarshalJSON(*it); !st) return st.error();
  }
  return w;
}

void Wrapper::Push(Range r) {
  offset::Offset o;
  o.Start = r.Start;
  o.End = r.End;
  PushBatch(&o, 1);
}

void Wrapper::PushBatch(const offset::Offset* ranges, size_t n) {
  std::lock_guard lock(updating_);
  status.store(wrapperActive);
  LastUpdated.Store(std::chrono::system_clock::now());
  run_.clear();
  bool sorted = true;
  for (size_t i = 0; i < n; ++i) {
    const offset::Offset& o = ranges[i];
    if (o.End == 0 || o.End <= o.Start) continue;  // nothing delivered
    if (o.End > CurrentMax_) CurrentMax_ = o.End;
    if (!run_.empty() && o.Start < run_.back().Start) sorted = false;
    run_.push_back(Range{o.Start, o.End});
  }
  if (run_.empty()) return;
  sortLimit_ += static_cast<int64_t>(run_.size());
  // A small hand-over against a large backlog waits in `pending_`, so that a
  // stream of single ranges does not rewrite the whole list each time.
  if (run_.size() * 4 < Offsets_.size()) {
    pending_.insert(pending_.end(), run_.begin(), run_.end());
    const size_t threshold = std::max<size_t>(static_cast<size_t>(limit_), Offsets_.size() / 4);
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

void Wrapper::MergeSortedRunLocked(const std::vector<Range>& run) {
  // Ranges ending before the run's first start cannot touch it: keep them in place.
  const int64_t first = run.front().Start;
  auto keep = std::partition_point(Offsets_.begin(), Offsets_.end(), [&](const Range& r) { return r.End < first; });
  const size_t k = static_cast<size_t>(keep - Offsets_.begin());
  scratch_.clear();
  size_t i = k, j = 0;
  while (i < Offsets_.size() || j < run.size()) {
    if (j == run.size() || (i < Offsets_.size() && Offsets_[i].Start <= run[j].Start)) {
      appendCoalesced(scratch_, Offsets_[i++]);
    } else {
      appendCoalesced(scratch_, run[j++]);
    }
  }
  Offsets_.resize(k);
  Offsets_.insert(Offsets_.end(), scratch_.begin(), scratch_.end());
  Latest_ = Offsets_.front().End;
}

void Wrapper::Merge() {
  std::lock_guard lock(updating_);
  if (!pending_.empty()) {
    Offsets_.insert(Offsets_.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }
  if (Offsets_.empty()) return;
  std::stable_sort(Offsets_.begin(), Offsets_.end(), byStart);
  scratch_.clear();
  for (const Range& r : Offsets_) appendCoalesced(scratch_, r);
  Offsets_.swap(scratch_);
  Latest_ = Offsets_.front().End;
  sortLimit_ = 0;
}

void Wrapper::PrepareRestored() {
  Merge();
  std::lock_guard lock(updating_);
  if (!Offsets_.empty()) CurrentMax_ = Offsets_.back().End;
  initOffset_ = Offsets_;
  initPos_ = 0;
  sortLimit_ = Offsets_.empty() ? 0 : static_cast<int64_t>(Offsets_.size()) - 1;
  deleted.store(0);
  status.store(wrapperActive);
}

std::pair<int64_t, int64_t> Wrapper::ReadInitOffset(int64_t position) {
  std::lock_guard lock(updating_);
  if (initOffset_.size() - initPos_ < 2) return {CurrentMax_, 0};
  const Range& next = initOffset_[initPos_ + 1];
  if (next.Start > position) return {CurrentMax_, position};
  ++initPos_;
  return {CurrentMax_, next.End};
}

int64_t Wrapper::Latest() {
  std::lock_guard lock(updating_);
  MergePendingLocked();
  return Latest_;
}

int64_t Wrapper::CurrentMax() {
  std::lock_guard lock(updating_);
  return CurrentMax_;
}

std::vector<Range> Wrapper::Offsets() {
  std::lock_guard lock(updating_);
  MergePendingLocked();
  return Offsets_;
}

std::vector<Range> Wrapper::InitOffsets() {
  std::lock_guard lock(updating_);
  return std::vector<Range>(initOffset_.begin() + static_cast<std::ptrdiff_t>(initPos_), initOffset_.end());
}

std::string Wrapper::GetFname() {
  std::lock_guard lock(updating_);
  return Fname_;
}

void Wrapper::SetFname(std::string_view fname) {
  std::lock_guard lock(updating_);
  Fname_.assign(fname);
}

void Wrapper::AppendJSONLocked(std::string& out) {
  MergePendingLocked();
  out += "{\"Offsets\":[";
  bool firstRange = true;
  for (const Range& r : Offsets_) {
    if (!firstRange) out += ',';
    firstRange = false;
    out += "{\"Start\":";
    appendInt(out, r.Start);
    out += ",\"End\":";
    appendInt(out, r.End);
    out += '}';
  }
  out += "],\"Latest\":";
  appendInt(out, Latest_);
  out += ",\"CurrentMax\":";
  appendInt(out, CurrentMax_);
  out += ",\"Size\":";
  appendInt(out, Size.Load());
  out += ",\"Fname\":";
  AppendJSONString(out, Fname_);
  out += ",\"Inode\":";
  AppendJSONString(out, Inode_);
  out += ",\"LastUpdated\":";
  LastUpdated.AppendJSON(out);
  out += '}';
}

void Wrapper::AppendJSON(std::string& out) {
  std::lock_guard lock(updating_);
  AppendJSONLocked(out);
}

void Wrapper::AppendMember(std::string& out) {
  std::lock_guard lock(updating_);
  AppendJSONString(out, Fname_);
  out += ':';
  AppendJSONLocked(out);
}

void Wrapper::EndUpdatesLocked() {
  log::Infof("file[{}] exits update offset", Fname_);
  deleted.store(1);
  status.store(wrapperIdle);
}

bool Wrapper::Tick() {
  std::lock_guard lock(updating_);
  if (deleted.load() == 1) return false;
  MergePendingLocked();
  if (status.load() == wrapperActive) {
    sortLimit_ = 0;
    return false;
  }
  if (Offsets_.size() == 1) {
    log::Infof("close {} update offset process,finish merge", Fname_);
    EndUpdatesLocked();
    return true;
  }
  return false;
}

void Wrapper::Stop() {
  std::lock_guard lock(updating_);
  if (deleted.load() == 1) return;
  log::Warnf("file got diff,stop update!");
  EndUpdatesLocked();
}

}  // namespace ferrow::heapoffset
