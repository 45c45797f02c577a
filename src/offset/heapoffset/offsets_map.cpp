#include "offset/heapoffset/offsets_map.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "log/log.h"
#include "offset/heapoffset/wrapper.h"
#include "offset/offset_file.h"

namespace ferrow::heapoffset {
namespace {

std::atomic<int64_t> offsetExportersRunning{0};

std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}
Settings& settingsSlot() {
  static Settings s;
  return s;
}
std::function<void(const std::string&)>& alertSlot() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

std::string dirOf(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}
std::string baseOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// offset-yyyy-mm-ddThh-mm-ss.mmm.json
bool isRotationCopy(std::string_view name) {
  static constexpr std::string_view kShape = "offset-dddd-dd-ddTdd-dd-dd.ddd.json";
  if (name.size() != kShape.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (kShape[i] == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != kShape[i]) return false;
  }
  return true;
}

std::string rotationName() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("offset-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}.json", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

void fsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// errno of stat(path), 0 when it exists.
int statErr(const std::string& path, struct ::stat* st) {
  return ::stat(path.c_str(), st) == 0 ? 0 : errno;
}

bool looksLikePath(std::string_view key) { return key.find('/') != std::string_view::npos; }

}  // namespace

void SetSettings(const Settings& settings) {
  std::lock_guard lock(settingsMu());
  settingsSlot() = settings;
}

Settings CurrentSettings() {
  std::lock_guard lock(settingsMu());
  return settingsSlot();
}

void SetAlertHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(settingsMu());
  alertSlot() = std::move(handler);
}

int64_t OffsetExportersRunning() { return offsetExportersRunning.load(); }

void Register() { offset::RegisterLoader("file", ReadOffsetsFromFile); }

// ---------------------------------------------------------------- construction

OffsetsMap::OffsetsMap(std::string runner_name, std::string offset_file_path, std::string meta_file_path,
                       std::string indexing_type, int send_thread_num, Settings settings)
    : RunnerName_(std::move(runner_name)),
      OffsetFilePath_(std::move(offset_file_path)),
      metaFilePath_(std::move(meta_file_path)),
      limit_(std::max(100, send_thread_num * send_thread_num)),
      IndexingType_(indexing_type.empty() ? "fname" : std::move(indexing_type)),
      settings_(settings) {}

OffsetsMap::~OffsetsMap() {
  std::lock_guard lock(checkerMu_);
  if (checker_.joinable()) {
    checker_.request_stop();
    checker_.join();
  }
}

std::shared_ptr<offset::Wrapper> ReadOffsetsFromFile(offset::Meta& meta, const configurations::DataSourceConfig& config,
                                                     const std::string& /*index_type*/) {
  return LoadOffsetsFromFile(config.app_id, meta.OffsetFp, meta.SentFilePath, config.file_identify_type,
                             static_cast<int>(config.send_thread_num), &meta.OffsetLatestMap);
}

std::shared_ptr<OffsetsMap> LoadOffsetsFromFile(const std::string& runner_name, const std::string& offset_file_path,
                                                const std::string& meta_file_path, const std::string& indexing_type,
                                                int send_thread_num, const offset::LatestMap* latest,
                                                Settings settings) {
  log::Infof("run load offset from file {}", offset_file_path);
  auto m = std::make_shared<OffsetsMap>(runner_name, offset_file_path, meta_file_path, indexing_type, send_thread_num,
                                        settings);
  auto content = offset::fs::ReadFile(offset_file_path);
  if (!content) {
    log::Errorf("read old offset file failed: {}", offset_file_path);
    return m;
  }
  // Start-up copies of earlier starts.
  const std::string dir = dirOf(offset_file_path);
  const std::string prefix = baseOf(offset_file_path) + "-";
  for (const std::string& name : listDir(dir)) {
    if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".old") &&
        allDigits(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4))) {
      log::Infof("remove old offset {} metafile: {}", runner_name, offset_file_path);
      ::unlink((std::filesystem::path(dir) / name).c_str());
    }
  }
  if (!content->empty()) {
    m->loadOffsets(*content);
    m->checkClosedFiles(true);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
    std::string copy = fmt::format("{}-{}.old", offset_file_path, nanos);
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      log::Errorf("failed to create old offset file: {}", std::strerror(errno));
    } else {
      (void)writeAll(fd, *content);
      ::close(fd);
    }
  } else if (latest != nullptr) {
    log::Infof("load file offset from meta");
    m->loadOffsetsWithMeta(latest, m->IndexingType());
  }
  return m;
}

void OffsetsMap::loadOffsets(std::string_view content) {
  offset::OffsetFileParts parts = offset::SplitOffsetFile(content);
  const std::string recorded = parts.index_type == "inode" ? "inode" : "fname";
  std::vector<std::shared_ptr<heapoffset::Wrapper>> restored;
  Status st = offset::ForEachMember(parts.object, [&](const std::string& key, const nlohmann::json& value) {
    auto w = heapoffset::Wrapper::Decode(value);
    if (!w) {
      log::Errorf("load offset info error: {}", w.error());
      return;
    }
    if ((*w)->Offsets().empty()) return;
    std::shared_ptr<heapoffset::Wrapper> sw(std::move(*w));
    // With "inode" keys every record is found by its identity; a record without
    // one (written by an older agent or for a file that could not be examined)
    // stays under its name. Otherwise records are keyed by the member name.
    std::string k = key;
    if (inodeMode() && !sw->Inode().empty()) k = sw->Inode();
    if (!inodeMode() && recorded == "inode") k = sw->GetFname().empty() ? key : sw->GetFname();
    restored.push_back(sw);
    std::unique_lock lock(mu_);
    OffsetsMap_[k] = std::move(sw);
  });
  if (!st) log::Errorf("load offset info error: {}", st.error());
  std::shared_lock lock(mu_);
  for (auto& [key, w] : OffsetsMap_) w->PrepareRestored();
}

void OffsetsMap::loadOffsetsWithMeta(const offset::LatestMap* latest, std::string_view indexing_type) {
  if (latest == nullptr) return;
  Map fresh;
  for (const auto& [path, value] : *latest) {
    // In "inode" mode the latest map is keyed by identity: find the path of a
    // tracked key when we know it, otherwise treat the key as a path.
    std::string fname = path;
    std::string inode;
    if (indexing_type == "inode" && !looksLikePath(path)) {
      inode = path;
      fname = pathOfKey(path);
      if (fname.empty()) fname = path;
    } else {
      inode = offset::fs::DevInodeOfPath(path);
    }
    auto w = std::make_shared<heapoffset::Wrapper>(fname, inode, 0, 0);
    offset::Offset o;
    o.Start = 0;
    o.End = value;
    w->PushBatch(&o, 1);
    w->PrepareRestored();
    std::string key = indexing_type == "inode" && !inode.empty() ? inode : path;
    fresh[key] = std::move(w);
  }
  std::unique_lock lock(mu_);
  OffsetsMap_.swap(fresh);
}

// ---------------------------------------------------------------- lookups

std::shared_ptr<heapoffset::Wrapper> OffsetsMap::Get(std::string_view key) const { return lookup(key); }

std::shared_ptr<heapoffset::Wrapper> OffsetsMap::lookup(std::string_view key) const {
  {
    std::shared_lock lock(mu_);
    auto it = OffsetsMap_.find(key);
    if (it != OffsetsMap_.end()) return it->second;
  }
  // With "inode" keys a record is also reachable by the path of its file.
  if (inodeMode() && looksLikePath(key)) {
    std::string id = offset::fs::DevInodeOfPath(std::string(key));
    if (!id.empty()) {
      std::shared_lock lock(mu_);
      auto it = OffsetsMap_.find(id);
      if (it != OffsetsMap_.end()) return it->second;
    }
  }
  return nullptr;
}

std::string OffsetsMap::pathOfKey(std::string_view key) const {
  if (!inodeMode()) return std::string(key);
  std::shared_lock lock(mu_);
  auto it = paths_.find(key);
  if (it != paths_.end()) return it->second;
  return looksLikePath(key) ? std::string(key) : std::string();
}

size_t OffsetsMap::Size() const {
  std::shared_lock lock(mu_);
  return OffsetsMap_.size();
}

std::vector<std::string> OffsetsMap::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(OffsetsMap_.size());
  for (const auto& [k, w] : OffsetsMap_) keys.push_back(k);
  return keys;
}

// ---------------------------------------------------------------- operations

std::shared_ptr<heapoffset::Wrapper> OffsetsMap::addFileOffset(std::string_view key_view) {
  std::string key(key_view);
  std::string path = pathOfKey(key);
  struct ::stat st {};
  int err = path.empty() ? ENOENT : statErr(path, &st);
  std::string inode;
  if (inodeMode()) {
    if (looksLikePath(key) && err == 0) {
      // A path handed over as key: track it by its identity.
      inode = offset::fs::DevInode(st);
      key = inode;
    } else {
      inode = key;
      if (path.empty() || err != 0 || offset::fs::DevInode(st) != key) {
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
    inode = offset::fs::DevInode(st);
  }
  auto w = std::make_shared<heapoffset::Wrapper>(path, inode, static_cast<int64_t>(st.st_size), limit_);
  {
    std::unique_lock lock(mu_);
    auto [it, inserted] = OffsetsMap_.try_emplace(key, w);
    if (!inserted) return it->second;
    paths_.erase(key);
  }
  log::Infof("create Wrapper {}", key);
  return w;
}

void OffsetsMap::handOver(std::string_view key, const offset::Offset* first, size_t n) {
  std::shared_ptr<heapoffset::Wrapper> w = lookup(key);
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
}

void OffsetsMap::UpdateOffsetRecords(std::span<const offset::Offset> ranges) {
  size_t i = 0;
  while (i < ranges.size()) {
    // One lookup and one lock per run of ranges of the same file.
    size_t j = i + 1;
    const offset::Offset& head = ranges[i];
    while (j < ranges.size() && (ranges[j].Name == head.Name || ranges[j].name() == head.name())) ++j;
    handOver(head.name(), ranges.data() + i, j - i);
    i = j;
  }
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
    for (auto it = OffsetsMap_.begin(); it != OffsetsMap_.end(); ++it) {
      if (it->second == w) {
        OffsetsMap_.erase(it);
        break;
      }
    }
  }
  w->Stop();
}

void OffsetsMap::UpdateFileSize(int64_t size, std::string_view key, std::string_view path) {
  std::shared_ptr<heapoffset::Wrapper> w = lookup(key);
  if (w) {
    w->Size.Store(size);
    if (inodeMode() && !path.empty() && w->GetFname() != path) w->SetFname(path);
    return;
  }
  if (inodeMode() && !path.empty() && !looksLikePath(key)) {
    std::unique_lock lock(mu_);
    auto it = paths_.find(key);
    if (it == paths_.end()) {
      paths_.emplace(std::string(key), std::string(path));
    } else if (it->second != path) {
      it->second.assign(path);
    }
  }
}

// ---------------------------------------------------------------- house-keeping

bool OffsetsMap::fileMissing(std::string_view key, heapoffset::Wrapper& w) {
  if (!inodeMode() || w.Inode().empty()) {
    struct ::stat st {};
    const std::string path = inodeMode() ? w.GetFname() : std::string(key);
    return statErr(path, &st) == ENOENT;
  }
  const std::string fname = w.GetFname();
  struct ::stat st {};
  int err = statErr(fname, &st);
  if (err == 0 && offset::fs::DevInode(st) == w.Inode()) return false;
  if (err != 0 && err != ENOENT) return false;
  if (!looksLikePath(fname)) return err == ENOENT;
  // The path holds no longer this file (rotation renamed it, or it was deleted):
  // look for the identity in the same directory and follow it.
  const std::string dir = dirOf(fname);
  for (const std::string& name : listDir(dir)) {
    if (name == "." || name == "..") continue;
    std::string candidate = (std::filesystem::path(dir) / name).string();
    struct ::stat cst {};
    if (statErr(candidate, &cst) == 0 && S_ISREG(cst.st_mode) && offset::fs::DevInode(cst) == w.Inode()) {
      log::Infof("file[{}] moved to {}", fname, candidate);
      w.SetFname(candidate);
      return false;
    }
  }
  return true;
}

void OffsetsMap::checkClosedFiles(bool force) {
  std::vector<std::pair<std::string, std::shared_ptr<heapoffset::Wrapper>>> entries;
  {
    std::shared_lock lock(mu_);
    entries.reserve(OffsetsMap_.size());
    for (const auto& [k, w] : OffsetsMap_) entries.emplace_back(k, w);
  }
  auto remove = [&](const std::string& key, const std::shared_ptr<heapoffset::Wrapper>& w) {
    std::unique_lock lock(mu_);
    auto it = OffsetsMap_.find(key);
    if (it != OffsetsMap_.end() && it->second == w) OffsetsMap_.erase(it);
  };
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t idle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.idle_after).count();
  for (auto& [key, w] : entries) {
    int32_t status = w->status.load();
    switch (status) {
      case wrapperClosed:
        if (fileMissing(key, *w)) remove(key, w);
        break;
      case wrapperMissing:
        log::Warnf("can't indexing file[{}],deleted from offsetmap", key);
        remove(key, w);
        break;
      case wrapperIdle:
        if (w->deleted.load() == 1) {
          log::Warnf("file [{}] 3 seconds not update,exiting update", key);
          w->status.compare_exchange_strong(status, wrapperClosed);
        }
        break;
      default:
        if (fileMissing(key, *w)) {
          w->status.compare_exchange_strong(status, wrapperMissing);
        } else {
          const int64_t last = w->LastUpdated.UnixNano();
          if (force || last == MarshalableAtomicTime::kZero || now_ns - last > idle_ns) {
            log::Infof("Find old file[{}],offset[{}],size[{}]", w->GetFname(), w->Latest(), w->Size.Load());
            w->status.compare_exchange_strong(status, wrapperIdle);
          }
        }
        break;
    }
  }
  if (inodeMode()) {
    // Forget remembered paths that no longer hold their identity.
    std::vector<std::pair<std::string, std::string>> known;
    {
      std::shared_lock lock(mu_);
      known.assign(paths_.begin(), paths_.end());
    }
    for (const auto& [id, path] : known) {
      if (offset::fs::DevInodeOfPath(path) == id) continue;
      std::unique_lock lock(mu_);
      auto it = paths_.find(id);
      if (it != paths_.end() && it->second == path) paths_.erase(it);
    }
  }
}

void OffsetsMap::mergeTick() {
  std::vector<std::shared_ptr<heapoffset::Wrapper>> ws;
  {
    std::shared_lock lock(mu_);
    ws.reserve(OffsetsMap_.size());
    for (const auto& [k, w] : OffsetsMap_) ws.push_back(w);
  }
  for (auto& w : ws) w->Tick();
}

bool OffsetsMap::anyActive() const {
  std::shared_lock lock(mu_);
  for (const auto& [k, w] : OffsetsMap_) {
    if (w->status.load() == wrapperActive) return true;
  }
  return false;
}

void OffsetsMap::startChecker() {
  std::lock_guard lock(checkerMu_);
  if (checker_.joinable()) return;
  checker_ = std::jthread([this](std::stop_token stop) { checkerLoop(stop); });
}

void OffsetsMap::checkerLoop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "offset-check");
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any cv;
  auto next_merge = Clock::now() + settings_.merge_period;
  auto next_check = Clock::now() + settings_.check_period;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, std::min(next_merge, next_check), [] { return false; });
    }
    if (stop.stop_requested()) break;
    try {
      auto now = Clock::now();
      if (now >= next_merge) {
        mergeTick();
        next_merge += settings_.merge_period;
        if (next_merge <= now) next_merge = now + settings_.merge_period;
      }
      if (now >= next_check) {
        checkClosedFiles(false);
        next_check += settings_.check_period;
        if (next_check <= now) next_check = now + settings_.check_period;
      }
    } catch (const std::exception& e) {
      log::Errorf("offset check failed: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------- export

std::string OffsetsMap::EncodeOffsetFile() {
  std::vector<std::shared_ptr<heapoffset::Wrapper>> ws;
  {
    std::shared_lock lock(mu_);
    ws.reserve(OffsetsMap_.size());
    for (const auto& [k, w] : OffsetsMap_) ws.push_back(w);
  }
  std::string out;
  out.reserve(64 + ws.size() * 256);
  out += '{';
  for (auto& w : ws) {
    w->AppendMember(out);
    out += ',';
  }
  if (out.back() == ',') {
    out.back() = '}';
  } else {
    out += '}';
  }
  out += '\n';
  out += IndexingType_;
  out += '\n';
  return out;
}

void OffsetsMap::ExportOffsetsMap() {
  std::lock_guard exportLock(exportMu_);
  const std::string dir = dirOf(OffsetFilePath_);
  struct ::stat st {};
  int err = statErr(OffsetFilePath_, &st);
  if (err != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) log::Errorf("fail to create offset path {}{}", dir, ec.message());
  } else if (S_ISDIR(st.st_mode)) {
    log::Errorf("offsetFile path is directory, cannot write to file");
    return;
  }
  const bool existed = err == 0;
  const mode_t mode = existed ? (st.st_mode & 07777) : 0600;

  std::string content = EncodeOffsetFile();
  if (static_cast<int64_t>(content.size()) > settings_.max_file_size) {
    log::Infof("ExportOffsetsMap write failed: {}",
               fmt::format("write length {} exceeds maximum file size {}", content.size(), settings_.max_file_size));
    return;
  }

  // The new content goes to a temporary file in the same directory, is flushed
  // to disk and renamed over the offset file: the offset file is never missing
  // or partly written, whatever happens in between.
  const std::string tmp = OffsetFilePath_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Infof("ExportOffsetsMap write failed: {}", fmt::format("open {}: {}", tmp, std::strerror(errno)));
    return;
  }
  ::fchmod(fd, mode);
  if (Status ws = writeAll(fd, content); !ws) {
    log::Infof("ExportOffsetsMap write failed: {}", ws.error());
    ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  if (::fsync(fd) != 0) {
    log::Infof("ExportOffsetsMap close failed: {}", fmt::format("fsync {}: {}", tmp, std::strerror(errno)));
    ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  if (::close(fd) != 0) {
    log::Infof("ExportOffsetsMap close failed: {}", fmt::format("close {}: {}", tmp, std::strerror(errno)));
    ::unlink(tmp.c_str());
    return;
  }

  // The rotation copy: the previous offset file under its time-stamped name.
  std::string copyName;
  if (existed) {
    copyName = rotationName();
    const std::string copy = (std::filesystem::path(dir) / copyName).string();
    ::unlink(copy.c_str());
    if (::link(OffsetFilePath_.c_str(), copy.c_str()) != 0) {
      std::error_code ec;
      std::filesystem::copy_file(OffsetFilePath_, copy, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) {
        log::Infof("ExportOffsetsMap rotate failed: {}", ec.message());
        copyName.clear();
      }
    }
  }
  if (::rename(tmp.c_str(), OffsetFilePath_.c_str()) != 0) {
    log::Infof("ExportOffsetsMap write failed: {}",
               fmt::format("rename {} {}: {}", tmp, OffsetFilePath_, std::strerror(errno)));
    ::unlink(tmp.c_str());
    return;
  }
  fsyncDir(dir);
  // Keep only the newest rotation copy.
  if (!copyName.empty()) {
    for (const std::string& name : listDir(dir)) {
      if (name != copyName && isRotationCopy(name) && name < copyName) {
        ::unlink((std::filesystem::path(dir) / name).c_str());
      }
    }
  }
}

// ---------------------------------------------------------------- the loop

void OffsetsMap::EventBus(const sync::CancelToken& token) {
  offsetExportersRunning.fetch_add(1);
  struct Done {
    ~Done() { offsetExportersRunning.fetch_sub(1); }
  } done;
  log::Infof("offset start exports {}", OffsetFilePath_);
  try {
    startChecker();
    auto next = std::chrono::steady_clock::now() + settings_.export_period;
    while (token.SleepUntil(next)) {
      ExportOffsetsMap();
      auto now = std::chrono::steady_clock::now();
      next += settings_.export_period;
      if (next <= now) next = now + settings_.export_period;
    }
    // Wait until every file is quiet (the checker makes them idle), then write
    // the final state.
    while (anyActive()) std::this_thread::sleep_for(settings_.quiet_poll);
    ExportOffsetsMap();
    log::Infof("offset export exits: {}", OffsetFilePath_);
  } catch (const std::exception& e) {
    std::function<void(const std::string&)> alert;
    {
      std::lock_guard lock(settingsMu());
      alert = alertSlot();
    }
    if (alert) alert(e.what());
    log::Errorf("offset export exits: catch err: {}", e.what());
  }
}

}  // namespace ferrow::heapoffset
