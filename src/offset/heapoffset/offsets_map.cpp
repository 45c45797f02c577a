#include "offset/heapoffset/offsets_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <xxhash.h>

#include "log/log.h"
#include "offset/heapoffset/wrapper.h"
#include "offset/offset_file.h"
#include "utils/files/file_io.h"
#include "utils/paths.h"

namespace ferrow::heapoffset {

void Register(Settings settings) {
  offset::RegisterLoader("file", [settings = std::move(settings)](offset::Meta& meta,
                                                                   const configurations::DataSourceConfig& config,
                                                                   const std::string& index_type) {
    return ReadOffsetsFromFile(meta, config, index_type, settings);
  });
}

// ---------------------------------------------------------------- construction

OffsetsMap::OffsetsMap(std::string runner_name, std::string offset_file_path, std::string meta_file_path,
                       std::string indexing_type, int send_thread_num, Settings settings)
    : locator_(indexing_type == "inode"),
      runnerName_(std::move(runner_name)),
      offsetFilePath_(std::move(offset_file_path)),
      metaFilePath_(std::move(meta_file_path)),
      limit_(std::max(100, send_thread_num * send_thread_num)),
      indexingType_(indexing_type.empty() ? "fname" : std::move(indexing_type)),
      settings_(std::move(settings)) {}

OffsetsMap::~OffsetsMap() {
  std::lock_guard lock(checkerMu_);
  if (checker_.joinable()) {
    checker_.request_stop();
    checker_.join();
  }
}

std::shared_ptr<offset::Wrapper> ReadOffsetsFromFile(offset::Meta& meta, const configurations::DataSourceConfig& config,
                                                     const std::string& /*index_type*/, const Settings& settings) {
  auto m = LoadOffsetsFromFile(config.app_id, meta.OffsetFp, meta.SentFilePath, config.file_identify_type,
                               static_cast<int>(config.send_thread_num), &meta.OffsetLatestMap, settings);
  // Readers start at the meta's latest map, read from the offset file; ranges
  // replayed from the journal moved some files further, and a record the
  // journal replaced (a truncated file read again) starts its content anew:
  // the old content's position is no position in it.
  const std::string type = config.file_identify_type.empty() ? "fname" : config.file_identify_type;
  for (const auto& [key, latest] : m->CommittedOffsets(type)) {
    if (!key.empty() && latest != meta.ReadOffset(key)) meta.UpdateOffset(key, latest);
  }
  return m;
}

std::shared_ptr<OffsetsMap> LoadOffsetsFromFile(const std::string& runner_name, const std::string& offset_file_path,
                                                const std::string& meta_file_path, const std::string& indexing_type,
                                                int send_thread_num, const offset::LatestMap* latest,
                                                Settings settings) {
  log::Infof("run load offset from file {}", offset_file_path);
  auto m = std::make_shared<OffsetsMap>(runner_name, offset_file_path, meta_file_path, indexing_type, send_thread_num,
                                        std::move(settings));
  auto content = utils::files::ReadFile(offset_file_path);
  if (!content) {
    log::Errorf("read old offset file failed: {}", offset_file_path);
    // Delivered before the first export of a run that was killed: in the journal only.
    m->openJournal(std::nullopt);
    if (!m->offsetsMap_.empty()) m->checkClosedFiles(true);
    return m;
  }
  offset::RemoveStartupCopies(offset_file_path, runner_name);
  if (!content->empty()) {
    m->loadOffsets(*content);
    m->openJournal(XXH3_64bits(content->data(), content->size()));
    m->checkClosedFiles(true);
    offset::WriteStartupCopy(offset_file_path, *content);
  } else {
    if (latest != nullptr) {
      log::Infof("load file offset from meta");
      m->loadOffsetsWithMeta(latest, m->indexingType_);
    }
    m->openJournal(XXH3_64bits(content->data(), content->size()));
    if (!m->offsetsMap_.empty()) m->checkClosedFiles(true);
  }
  return m;
}

// ---------------------------------------------------------------- restore

void OffsetsMap::loadOffsets(std::string_view content) {
  offset::OffsetFileParts parts = offset::SplitOffsetFile(content);
  const std::string recorded = parts.index_type == "inode" ? "inode" : "fname";
  auto add = [&](std::string_view key, Result<std::unique_ptr<heapoffset::Wrapper>> w, bool has_offsets) {
    if (!w) {
      log::Errorf("load offset info error: {}", w.error());
      return;
    }
    if (!has_offsets) return;
    std::shared_ptr<heapoffset::Wrapper> sw(std::move(*w));
    // With "inode" keys every record is found by its identity; a record without
    // one (written by an older agent or for a file that could not be examined)
    // stays under its name. Otherwise records are keyed by the member name.
    std::string k(key);
    if (locator_.ByInode() && !sw->Inode().empty()) k = sw->Inode();
    if (!locator_.ByInode() && recorded == "inode") k = sw->GetFname().empty() ? std::string(key) : sw->GetFname();
    std::unique_lock lock(mu_);
    noteChange();
    offsetsMap_.insert_or_assign(std::move(k), std::move(sw));
  };
  // The file as this agent wrote it is read in one pass without a JSON tree;
  // anything else (damaged, edited) by the general parser, member by member.
  size_t members = 0;
  const bool written = offset::ForEachWrittenRecord(
      parts.object,
      [&](const offset::WrittenRecord& r) {
        if (offsetsMap_.empty()) offsetsMap_.reserve(members);
        add(r.key, heapoffset::Wrapper::DecodeWritten(r, changes_), !r.offsets.empty());
      },
      &members);
  if (!written) {
    Status st = offset::ForEachMember(parts.object, [&](const std::string& key, const nlohmann::json& value) {
      auto w = heapoffset::Wrapper::Decode(value, changes_);
      const bool has_offsets = w && !(*w)->Offsets().empty();
      add(key, std::move(w), has_offsets);
    });
    if (!st) log::Errorf("load offset info error: {}", st.error());
  }
  std::shared_lock lock(mu_);
  for (auto& [key, w] : offsetsMap_) {
    w->PrepareRestored();
    indexFingerprint(w, w->GetFingerprint());
  }
}

void OffsetsMap::loadOffsetsWithMeta(const offset::LatestMap* latest, std::string_view indexing_type) {
  if (latest == nullptr) return;
  Map fresh;
  for (const auto& [path, value] : *latest) {
    // In "inode" mode the latest map is keyed by identity: find the path of a
    // tracked key when we know it, otherwise treat the key as a path.
    std::string fname = path;
    std::string inode;
    if (indexing_type == "inode" && !FileLocator::LooksLikePath(path)) {
      inode = path;
      fname = locator_.PathOf(path);
      if (fname.empty()) fname = path;
    } else {
      inode = utils::GetDevInodeWithFpath(path);
    }
    auto w = std::make_shared<heapoffset::Wrapper>(fname, inode, 0, 0, changes_);
    offset::Offset o;
    o.Start = 0;
    o.End = value;
    w->PushBatch(&o, 1);
    w->PrepareRestored();
    std::string key = indexing_type == "inode" && !inode.empty() ? inode : path;
    fresh[key] = std::move(w);
  }
  std::unique_lock lock(mu_);
  noteChange();
  offsetsMap_.swap(fresh);
}

// ---------------------------------------------------------------- lookups

std::shared_ptr<heapoffset::Wrapper> OffsetsMap::lookup(std::string_view key) const {
  {
    std::shared_lock lock(mu_);
    auto it = offsetsMap_.find(key);
    if (it != offsetsMap_.end()) return it->second;
  }
  // With "inode" keys a record is also reachable by the path of its file.
  if (locator_.ByInode() && FileLocator::LooksLikePath(key)) {
    std::string id = utils::GetDevInodeWithFpath(std::string(key));
    if (!id.empty()) {
      std::shared_lock lock(mu_);
      auto it = offsetsMap_.find(id);
      if (it != offsetsMap_.end()) return it->second;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------- operations

std::shared_ptr<heapoffset::Wrapper> OffsetsMap::addFileOffset(std::string_view key_view) {
  std::string key(key_view);
  std::string path = locator_.PathOf(key);
  struct ::stat st {};
  const int err = path.empty() ? ENOENT : (::stat(path.c_str(), &st) == 0 ? 0 : errno);
  std::string inode;
  if (locator_.ByInode()) {
    if (FileLocator::LooksLikePath(key) && err == 0) {
      // A path handed over as key: track it by its identity.
      inode = utils::GetDevInodeWithFileInfo(st);
      key = inode;
    } else {
      inode = key;
      if (path.empty() || err != 0 || utils::GetDevInodeWithFileInfo(st) != key) {
        log::Errorf("addFileOffset check file[{}] stat err: {}, fi==nil: {}", key,
                    path.empty() ? "no known path for this identity" : std::strerror(err ? err : ENOENT), "true");
        return nullptr;
      }
    }
  } else {
    if (err != 0) {
      log::Errorf("addFileOffset check file[{}] stat err: {}, fi==nil: {}", key,
                  fmt::format("stat {}: {}", key, std::strerror(err)), "true");
      return nullptr;
    }
    inode = utils::GetDevInodeWithFileInfo(st);
  }
  auto w = std::make_shared<heapoffset::Wrapper>(path, inode, static_cast<int64_t>(st.st_size), limit_, changes_);
  {
    std::unique_lock lock(mu_);
    noteChange();
    auto [it, inserted] = offsetsMap_.try_emplace(key, w);
    if (!inserted) return it->second;
  }
  locator_.Forget(key);
  log::Infof("create Wrapper {}", key);
  markTicking(w);
  return w;
}

std::shared_ptr<heapoffset::Wrapper> OffsetsMap::bound(const offset::IndexKey& key) const {
  if (!key) return nullptr;
  std::shared_lock lock(mu_);
  auto it = bindings_.find(key.get());
  if (it == bindings_.end() || it->second.key.lock() != key) return nullptr;
  return it->second.record;
}

void OffsetsMap::journalRun(JournalRecord& rec, heapoffset::Wrapper& w, const Range* first, size_t n) {
  if (!w.Tracked.load(std::memory_order_relaxed)) return;
  thread_local std::string fname;
  w.FnameInto(fname);
  rec.BeginRun(w.Serial, fname, w.Inode());
  for (size_t i = 0; i < n; ++i) rec.AddRange(first[i].Start, first[i].End);
  rec.EndRun();
}

void OffsetsMap::handOver(const offset::IndexKey& name, std::string_view key, const offset::Offset* first,
                          size_t n, JournalRecord* rec) {
  // A bound key object reaches the record of the file its lines were read
  // from, even when the key names another file by now.
  std::shared_ptr<heapoffset::Wrapper> w = bound(name);
  if (!w) w = lookup(key);
  if (!w) w = addFileOffset(key);
  if (!w) {
    log::Warnf("UpdateFileOffsets get empty offset {}", key);
    return;
  }
  uint32_t ended = 1;
  if (w->deleted.compare_exchange_strong(ended, 0)) {
    w->status.store(wrapperActive);
    log::Infof("wakeup file[{}] update channel before send", key);
  }
  w->PushBatch(first, n);
  if (!w->Ticking.load(std::memory_order_relaxed)) markTicking(w);
  if (rec && w->Tracked.load(std::memory_order_relaxed)) {
    thread_local std::string fname;
    w->FnameInto(fname);
    rec->BeginRun(w->Serial, fname, w->Inode());
    for (size_t i = 0; i < n; ++i) rec->AddRange(first[i].Start, first[i].End);
    rec->EndRun();
  }
  int64_t limit = 0;
  if (auto copy = w->Forward(&limit)) {
    thread_local std::vector<Range> forwarded;
    forwarded.clear();
    for (size_t i = 0; i < n; ++i) {
      if (first[i].Start < limit) forwarded.push_back(Range{first[i].Start, std::min(first[i].End, limit)});
    }
    for (const Range& r : forwarded) copy->Push(r);
    if (rec) journalRun(*rec, *copy, forwarded.data(), forwarded.size());
  }
}

void OffsetsMap::UpdateOffsetRecords(std::span<const offset::Offset> ranges) {
  thread_local JournalRecord record;
  JournalRecord* rec = nullptr;
  if (journal_) {
    record.Clear();
    rec = &record;
  }
  size_t i = 0;
  while (i < ranges.size()) {
    // One lookup and one lock per run of ranges of the same file.
    size_t j = i + 1;
    const offset::Offset& head = ranges[i];
    // Key objects of two generations of one path carry the same text: only the
    // same object (or two texts without objects) make one run.
    while (j < ranges.size() &&
           (ranges[j].Name == head.Name || (!head.Name && !ranges[j].Name && ranges[j].name() == head.name()))) {
      ++j;
    }
    handOver(head.Name, head.name(), ranges.data() + i, j - i, rec);
    i = j;
  }
  // One write per hand-over, after the ranges are in the map: an export that
  // starts after the write holds them (see ExportOffsetsMap).
  if (rec && !rec->empty()) journal_->Append(rec->Framed());
}

offset::InitOffset OffsetsMap::ReadInitOffset(int64_t position, std::string_view key) {
  std::shared_ptr<heapoffset::Wrapper> w = lookup(key);
  if (!w) return {0, 0};
  auto [current_max, skip] = w->ReadInitOffset(position);
  return {current_max, skip};
}

void OffsetsMap::ResetOffset(std::string_view key) {
  std::shared_ptr<heapoffset::Wrapper> w = lookup(key);
  if (!w) return;
  {
    std::unique_lock lock(mu_);
    noteChange();
    eraseLocked(w);
    untrackLocked(*w);
  }
  w->Stop();
  // One active file fewer: a stopping EventBus may be waiting for that.
  { std::lock_guard lock(quietMu_); }
  quietCv_.notify_all();
}

void OffsetsMap::UpdateFileSize(int64_t size, std::string_view key, std::string_view path) {
  std::shared_ptr<heapoffset::Wrapper> w = lookup(key);
  if (w) {
    if (w->Size.Load() != size) {
      w->Size.Store(size);
      w->NoteChange();
    }
    if (locator_.ByInode() && !path.empty() && w->GetFname() != path) w->SetFname(path);
    return;
  }
  if (locator_.ByInode() && !path.empty() && !FileLocator::LooksLikePath(key)) locator_.Remember(key, path);
}

// ---------------------------------------------------------------- file lifecycle

offset::RecordInfo OffsetsMap::Identify(std::string_view key) {
  std::shared_ptr<heapoffset::Wrapper> w = lookup(key);
  if (!w) return {};
  offset::RecordInfo info;
  info.found = true;
  info.inode = w->Inode();
  info.fingerprint = w->GetFingerprint();
  info.latest = w->Latest();
  return info;
}

offset::CopyMatch OffsetsMap::FindCopy(const PrefixHash& prefix_hash, std::string_view key,
                                       std::string_view /*inode*/) {
  offset::CopyMatch best;
  std::shared_ptr<heapoffset::Wrapper> self;
  std::vector<std::shared_ptr<heapoffset::Wrapper>> candidates;
  {
    std::shared_lock lock(mu_);
    if (auto it = offsetsMap_.find(key); it != offsetsMap_.end()) self = it->second;
    candidates.reserve(retired_.size());
    for (const auto& r : retired_) candidates.push_back(r.record);
  }
  // The file is hashed once per fingerprint length some record has.
  std::vector<std::pair<int64_t, std::optional<uint64_t>>> hashes;
  auto hashAt = [&](int64_t len) -> std::optional<uint64_t> {
    for (const auto& [l, h] : hashes) {
      if (l == len) return h;
    }
    return hashes.emplace_back(len, prefix_hash(len)).second;
  };
  std::vector<int64_t> lens;
  {
    std::lock_guard lock(fpMu_);
    lens.reserve(fpLens_.size());
    for (const auto& [len, n] : fpLens_) lens.push_back(len);
  }
  for (const int64_t len : lens) {  // ascending: past the file's size nothing matches
    const std::optional<uint64_t> h = hashAt(len);
    if (!h) break;
    std::lock_guard lock(fpMu_);
    auto [it, end] = fpIndex_.equal_range(*h);
    for (; it != end; ++it) {
      if (it->second.len != len) continue;
      auto w = it->second.record.lock();
      if (w && w != self && w->Tracked.load()) candidates.push_back(std::move(w));
    }
  }
  for (const auto& w : candidates) {
    const utils::files::Fingerprint fp = w->GetFingerprint();
    if (fp.len < offset::kCopyMatchBytes) continue;
    const std::optional<uint64_t> h = hashAt(fp.len);
    if (!h || *h != fp.hash) continue;
    const int64_t pos = std::max(w->Latest(), w->ReadPosition.load());
    if (!best.found || pos > best.position) {
      best.found = true;
      best.position = pos;
      best.fname = w->GetFname();
      best.origin = w;
    }
  }
  return best;
}

void OffsetsMap::indexFingerprint(const std::shared_ptr<heapoffset::Wrapper>& w,
                                  const utils::files::Fingerprint& fp) {
  if (!w || fp.len < offset::kCopyMatchBytes) return;
  std::lock_guard lock(fpMu_);
  fpIndex_.emplace(fp.hash, Indexed{w, fp.len});
  ++fpLens_[fp.len];
  if (fpIndex_.size() < fpPruneAt_) return;
  // Entries of records gone, retired or fingerprinted again since.
  for (auto it = fpIndex_.begin(); it != fpIndex_.end();) {
    auto r = it->second.record.lock();
    bool stale = !r || !r->Tracked.load();
    if (!stale) {
      const utils::files::Fingerprint now = r->GetFingerprint();
      stale = now.len != it->second.len || now.hash != it->first;
    }
    if (!stale) {
      ++it;
      continue;
    }
    if (auto l = fpLens_.find(it->second.len); l != fpLens_.end() && --l->second == 0) fpLens_.erase(l);
    it = fpIndex_.erase(it);
  }
  fpPruneAt_ = std::max<size_t>(1024, fpIndex_.size() * 2);
}

std::string OffsetsMap::keyOf(heapoffset::Wrapper& w) const {
  if (locator_.ByInode() && !w.Inode().empty()) return w.Inode();
  return w.GetFname();
}

void OffsetsMap::eraseLocked(const std::shared_ptr<heapoffset::Wrapper>& w) {
  // Every way into the map stores a record under one key, the one keyOf
  // names; only a record stored some other way costs a look at every entry.
  if (auto it = offsetsMap_.find(keyOf(*w)); it != offsetsMap_.end() && it->second == w) {
    offsetsMap_.erase(it);
    return;
  }
  if (!w->Tracked.load()) return;
  for (auto it = offsetsMap_.begin(); it != offsetsMap_.end();) {
    if (it->second == w) {
      it = offsetsMap_.erase(it);
    } else {
      ++it;
    }
  }
}

void OffsetsMap::retireLocked(std::shared_ptr<heapoffset::Wrapper> w) {  // by value: it may be a map entry
  eraseLocked(w);
  untrackLocked(*w);
  for (const auto& r : retired_) {
    if (r.record == w) return;
  }
  retired_.push_back(Retired{w, std::chrono::steady_clock::now()});
  if (retired_.size() > settings_.retired_max) retired_.erase(retired_.begin());
}

offset::IndexKey OffsetsMap::Bind(std::string_view key, std::string_view path, std::string_view inode,
                                  const utils::files::Fingerprint& fp, int64_t size, bool fresh) {
  std::shared_ptr<heapoffset::Wrapper> w;
  offset::IndexKey k = offset::MakeIndexKey(key);
  {
    std::unique_lock lock(mu_);
    noteChange();
    auto it = offsetsMap_.find(key);
    if (it != offsetsMap_.end() && !fresh) {
      w = it->second;
    } else {
      if (it != offsetsMap_.end()) retireLocked(it->second);
      w = std::make_shared<heapoffset::Wrapper>(std::string(path), std::string(inode), size, limit_, changes_);
      offsetsMap_[std::string(key)] = w;
      log::Infof("create Wrapper {}", key);
    }
    bindings_[k.get()] = Binding{k, w};
  }
  if (!w->Ticking.load(std::memory_order_relaxed)) markTicking(w);
  locator_.Forget(key);
  if (const utils::files::Fingerprint had = w->GetFingerprint(); fp.known() && fp.len >= had.len) {
    w->SetFingerprint(fp);
    indexFingerprint(w, fp);
    if (!(had == fp)) journalFingerprint(*w, fp);
  }
  if (!path.empty() && w->GetFname() != path) w->SetFname(path);
  return k;
}

void OffsetsMap::SetReadPosition(const offset::IndexKey& key, int64_t position, const utils::files::Fingerprint* fp) {
  std::shared_ptr<heapoffset::Wrapper> w = bound(key);
  if (!w) return;
  w->ReadPosition.store(position);
  if (fp && fp->known()) {
    w->SetFingerprint(*fp);
    indexFingerprint(w, *fp);
    journalFingerprint(*w, *fp);
  }
}

void OffsetsMap::Moved(const offset::IndexKey& key, std::string_view new_key, std::string_view new_path) {
  std::shared_ptr<heapoffset::Wrapper> w = bound(key);
  if (!w) return;
  std::unique_lock lock(mu_);
  noteChange();
  if (new_path.empty()) {
    retireLocked(w);
    return;
  }
  eraseLocked(w);
  if (auto it = offsetsMap_.find(new_key); it != offsetsMap_.end()) retireLocked(it->second);
  offsetsMap_[std::string(new_key)] = w;
  if (journal_ && w->Tracked.load()) {
    journal_->Append(JournalRecord::Moved(w->Serial, w->GetFname(), w->Inode(), new_path));
  }
  w->SetFname(new_path);
}

void OffsetsMap::ContinueCopy(const offset::IndexKey& key, const offset::CopyMatch& copy) {
  std::shared_ptr<heapoffset::Wrapper> w = bound(key);
  auto origin = std::static_pointer_cast<heapoffset::Wrapper>(std::const_pointer_cast<void>(copy.origin));
  if (!w || !origin || w == origin || copy.position <= 0) return;
  // What the original delivered so far, then what it delivers later.
  origin->ForwardTo(w, copy.position);
  std::vector<Range> taken;
  for (const Range& r : origin->Offsets()) {
    if (r.Start >= copy.position) break;
    taken.push_back(Range{r.Start, std::min(r.End, copy.position)});
  }
  for (const Range& r : taken) w->Push(r);
  if (journal_ && !taken.empty()) {
    JournalRecord rec;
    rec.Clear();
    journalRun(rec, *w, taken.data(), taken.size());
    if (!rec.empty()) journal_->Append(rec.Framed());
  }
}

void OffsetsMap::Retire(const offset::IndexKey& key) {
  std::shared_ptr<heapoffset::Wrapper> w = bound(key);
  if (!w) return;
  std::unique_lock lock(mu_);
  noteChange();
  retireLocked(w);
}

int64_t OffsetsMap::Committed(std::string_view key) {
  std::shared_ptr<heapoffset::Wrapper> w = lookup(key);
  return w ? w->Latest() : 0;
}

void OffsetsMap::pruneLifecycle(bool all) {
  const auto cutoff = std::chrono::steady_clock::now() - settings_.retired_keep;
  std::unique_lock lock(mu_);
  // The bindings of many open files are walked only once they doubled (or
  // when asked to), not at every check.
  if (all || bindings_.size() >= 2 * bindingsKept_ + 64) {
    for (auto it = bindings_.begin(); it != bindings_.end();) {
      if (it->second.key.expired()) {
        it = bindings_.erase(it);
      } else {
        ++it;
      }
    }
    bindingsKept_ = bindings_.size();
  }
  size_t old = 0;
  while (old < retired_.size() && retired_[old].at < cutoff) ++old;
  retired_.erase(retired_.begin(), retired_.begin() + static_cast<std::ptrdiff_t>(old));
}

// ---------------------------------------------------------------- export

void OffsetsMap::encode(std::string& buf, size_t piece, const std::function<void(std::string_view)>& flush) {
  std::vector<std::shared_ptr<heapoffset::Wrapper>> ws;
  {
    std::shared_lock lock(mu_);
    ws.reserve(offsetsMap_.size());
    for (const auto& [k, w] : offsetsMap_) ws.push_back(w);
  }
  buf += '{';
  bool first = true;
  for (auto& w : ws) {
    if (!first) buf += ',';
    first = false;
    w->AppendMember(buf);
    if (flush && buf.size() >= piece) {
      flush(buf);
      buf.clear();
    }
  }
  buf += "}\n";
  buf += indexingType_;
  buf += '\n';
  if (flush) {
    flush(buf);
    buf.clear();
  }
}

std::string OffsetsMap::EncodeOffsetFile() {
  std::string out;
  // Room for the whole text at once: a string that outgrows its reserve is
  // copied into one twice its size.
  const size_t last = lastEncoded_.load(std::memory_order_relaxed);
  std::shared_lock lock(mu_);
  const size_t n = offsetsMap_.size();
  lock.unlock();
  out.reserve(last > 0 ? last + last / 8 + 4096 : 64 + n * 320);
  encode(out, 0, nullptr);
  lastEncoded_.store(out.size(), std::memory_order_relaxed);
  return out;
}

offset::LatestMap OffsetsMap::CommittedOffsets(std::string_view index_type) {
  std::vector<std::shared_ptr<heapoffset::Wrapper>> ws;
  {
    std::shared_lock lock(mu_);
    ws.reserve(offsetsMap_.size());
    for (const auto& [k, w] : offsetsMap_) ws.push_back(w);
  }
  // As the offset file names them: a member per record under its file name,
  // in the order EncodeOffsetFile writes them (a later one of a name wins).
  const bool by_inode = index_type == "inode";
  offset::LatestMap out;
  out.reserve(ws.size());
  std::string fname;
  for (const auto& w : ws) {
    const int64_t latest = w->Latest();
    if (by_inode && !w->Inode().empty()) {
      out.insert_or_assign(w->Inode(), latest);
    } else {
      w->FnameInto(fname);
      out.insert_or_assign(fname, latest);
    }
  }
  return out;
}

void OffsetsMap::ExportOffsetsMap() {
  std::lock_guard exportLock(exportMu_);
  // Nothing changed in this map since the last write (no range, record or
  // size): the state is not even encoded again, as long as the file written
  // is still there. Many idle files cost no export, however busy the other
  // maps of the process are.
  const uint64_t changes = changes_->load(std::memory_order_acquire);
  if (written_ && changes == writtenChanges_) {
    struct ::stat st {};
    if (::stat(offsetFilePath_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == writtenSize_) return;
  }
  encodes_.fetch_add(1, std::memory_order_relaxed);
  // Every hand-over journaled before the mark is in the content taken below
  // (ranges enter the map before their journal record is written).
  const int64_t mark = journal_ ? journal_->Mark() : 0;
  // The text goes to the new file piece by piece as it is encoded (and
  // hashed): with many records it is never whole in memory, the largest
  // transient allocation the process would otherwise make.
  offset::OffsetFileWriter writer(offsetFilePath_, settings_.max_file_size);
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
  XXH3_64bits_reset(state.get());
  std::string buf;
  buf.reserve(kExportPiece + 4096);
  encode(buf, kExportPiece, [&](std::string_view piece) {
    XXH3_64bits_update(state.get(), piece.data(), piece.size());
    writer.Append(piece);
  });
  const uint64_t hash = XXH3_64bits_digest(state.get());
  const int64_t size = writer.size();
  if (written_ && hash == writtenHash_) {
    // Nothing changed since the last write: the new file is dropped unsynced,
    // as long as the file is still the one written (not removed or replaced
    // meanwhile).
    struct ::stat st {};
    if (::stat(offsetFilePath_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(size)) {
      writtenChanges_ = changes;
      return;
    }
  }
  std::optional<Journal::Next> next;
  if (journal_ && journal_->Healthy()) next.emplace(journal_->Prepare(hash));
  written_ = writer.Finish();
  writtenHash_ = hash;
  // A full disk, say: the last complete file stays, every export tries again,
  // and the operator hears of it once, not every few seconds.
  if (!written_ && !exportFailing_) {
    exportFailing_ = true;
    const std::string text = fmt::format(
        "offset file {} cannot be written, the last complete one stays and delivered ranges are kept in memory",
        offsetFilePath_);
    log::Errorf("{}", text);
    if (settings_.alert) settings_.alert(text);
  } else if (written_ && exportFailing_) {
    exportFailing_ = false;
    log::Infof("offset file {} written again", offsetFilePath_);
  }
  writtenChanges_ = changes;
  writtenSize_ = static_cast<off_t>(size);
  // A journal that failed starts again here (Prepare after the write: it
  // follows the file written, whatever happened to the old one).
  if (written_ && journal_) journal_->Commit(next ? std::move(*next) : journal_->Prepare(hash), mark);
}

// ---------------------------------------------------------------- journal

namespace {

// XXH3 of a file's bytes, read in blocks: the hash of the whole text, without
// holding a copy of a large offset file. None when it cannot be read.
std::optional<uint64_t> hashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    XXH3_64bits_update(state, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  const uint64_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  if (!ok) return std::nullopt;
  return hash;
}

}  // namespace

void OffsetsMap::journalFingerprint(heapoffset::Wrapper& w, const utils::files::Fingerprint& fp) {
  if (!journal_ || !w.Tracked.load() || !fp.known()) return;
  std::string fname;
  w.FnameInto(fname);
  journal_->Append(JournalRecord::Fingerprinted(w.Serial, fname, w.Inode(), fp.Text()));
}

void OffsetsMap::untrackLocked(heapoffset::Wrapper& w) {
  if (!w.Tracked.exchange(false) || !journal_) return;
  std::string fname;
  w.FnameInto(fname);
  journal_->Append(JournalRecord::Retired(w.Serial, fname, w.Inode()));
}

void OffsetsMap::openJournal(std::optional<uint64_t> base) {
  if (!settings_.journal) return;
  const std::string path = JournalPathFor(offsetFilePath_);
  ::unlink((path + ".tmp").c_str());  // an unfinished restart: its records are in the journal too
  // Replays the map's history since the offset file: a record is named by its
  // serial; the first event of a serial finds the record that the offset file
  // (or an earlier event) keeps under the record's key. A key whose record has
  // another identity by now is left alone: its file is read again rather than
  // skipped by ranges of another file.
  std::unordered_map<uint64_t, std::shared_ptr<heapoffset::Wrapper>> bySerial;
  size_t mismatched = 0;
  auto keyOf = [&](std::string_view fname, std::string_view inode) {
    return std::string(locator_.ByInode() && !inode.empty() ? inode : fname);
  };
  auto claim = [&](const JournalEvent& ev, bool create) -> std::shared_ptr<heapoffset::Wrapper> {
    if (auto it = bySerial.find(ev.serial); it != bySerial.end()) return it->second;
    std::shared_ptr<heapoffset::Wrapper> w;
    const std::string key = keyOf(ev.fname, ev.inode);
    if (auto it = offsetsMap_.find(key); it != offsetsMap_.end()) {
      if (it->second->Inode().empty() || ev.inode.empty() || it->second->Inode() == ev.inode) {
        w = it->second;
      } else {
        ++mismatched;
      }
    } else if (create) {
      w = std::make_shared<heapoffset::Wrapper>(std::string(ev.fname), std::string(ev.inode), 0, limit_, changes_);
      offsetsMap_[key] = w;
    }
    bySerial[ev.serial] = w;
    return w;
  };
  auto erase = [&](const std::shared_ptr<heapoffset::Wrapper>& w) { eraseLocked(w); };
  // The journal follows the offset file found, or the one that file replaced
  // when the process died between the two (the rotation copy; none when the
  // offset file found is the first one written).
  std::vector<std::optional<uint64_t>> follows = {base};
  if (base) {
    if (const std::string copy = offset::NewestRotationCopy(offsetFilePath_); copy.empty()) {
      follows.emplace_back(std::nullopt);
    } else if (auto hash = hashFile(copy)) {
      follows.emplace_back(*hash);
    }
  }
  std::vector<Range> ranges;
  std::unique_lock lock(mu_);
  noteChange();
  JournalReplay replay = Journal::Replay(path, offsetFilePath_, indexingType_, follows,
                                         [&](const JournalEvent& ev) {
    switch (ev.kind) {
      case JournalEvent::kSession:
        bySerial.clear();
        break;
      case JournalEvent::kRanges:
        if (auto w = claim(ev, true)) {
          ranges.clear();
          for (const auto& [s, e] : ev.ranges) ranges.push_back(Range{s, e});
          for (const Range& r : ranges) w->Push(r);
        }
        break;
      case JournalEvent::kRetired:
        if (auto w = claim(ev, false)) erase(w);
        bySerial[ev.serial] = nullptr;
        break;
      case JournalEvent::kFingerprint:
        if (auto w = claim(ev, true)) w->SetFingerprint(utils::files::Fingerprint::Parse(ev.fingerprint));
        break;
      case JournalEvent::kMoved:
        if (auto w = claim(ev, false)) {
          erase(w);
          w->SetFname(ev.new_fname);
          offsetsMap_[keyOf(ev.new_fname, ev.inode)] = w;
        }
        break;
    }
  });
  if (replay.frames > 0) {
    for (auto& [key, w] : offsetsMap_) w->PrepareRestored();
  }
  lock.unlock();
  if (replay.present && !replay.usable) log::Warnf("offset journal {} ignored: {}", path, replay.why);
  if (replay.frames > 0) {
    log::Infof("offset journal {}: {} records replayed on top of {}", path, replay.frames, offsetFilePath_);
  }
  if (mismatched > 0) {
    log::Warnf("offset journal {}: {} records name files whose key now holds another file, not applied", path,
               mismatched);
  }
  if (replay.torn_bytes > 0) {
    log::Warnf("offset journal {}: the last {} bytes are cut short or damaged and were ignored", path,
               replay.torn_bytes);
  }
  journal_ = std::make_unique<Journal>(path, offsetFilePath_, indexingType_, settings_.alert);
  journal_->Open(base, replay.usable ? std::string_view(replay.records) : std::string_view());
}

}  // namespace ferrow::heapoffset
