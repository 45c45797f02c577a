#include "input/file/input.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "input/file/active_reader.h"
#include "log/format.h"
#include "log/log.h"
#include "sync/ticker.h"
#include "utils/files/fingerprint.h"
#include "utils/paths.h"

namespace ferrow::input::file {

struct Input::Followed {
  std::unique_ptr<ActiveInputReader> reader;
  std::string path;  // where the file is ("" once deleted)
  std::string key;   // its index key now ("" once deleted)
  dev_t dev = 0;
  ino_t ino = 0;
  bool gone = false;   // renamed or deleted: drained, then let go
  bool dirty = true;   // may hold lines not read yet
  std::chrono::steady_clock::time_point lastRead{};
  // What the last truncation check saw: an unchanged file is not read again.
  int64_t checkedSize = -1;
  struct timespec checkedMtime {};
  struct timespec checkedCtime {};
};


namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string JoinPatterns(const std::vector<std::string>& patterns) {
  std::string out;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i) out += ", ";
    out += patterns[i];
  }
  return out;
}

constexpr const char* kErrClosedChan = "send on closed channel";

// Whether the bytes of `fd` just before `position` end a line (position 0 does).
bool LineEndsBefore(int fd, int64_t position, const bufio::Encoding& encoding) {
  if (position <= 0) return true;
  const auto unit = static_cast<int64_t>(encoding.unit);
  if (position < unit) return false;
  char c = 0;
  return ::pread(fd, &c, 1, position - unit + static_cast<int64_t>(encoding.lf_at)) == 1 && c == '\n';
}

}  // namespace

void Register(Settings settings, Reporting reporting) {
  reporting = WithBusDefaults(std::move(reporting));
  input::RegisterSource("file", [settings, reporting](std::shared_ptr<offset::Meta> meta,
                                                      const configurations::DataSourceConfig& config)
                                    -> Result<input::SourcePtr> {
    auto in = Input::New(std::move(meta), config, settings, reporting);
    if (!in) return in.error();
    return input::SourcePtr(std::move(*in));
  });
  log::Debugf("load input, type: file");
}

uint32_t Fnv1_32(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

Result<std::shared_ptr<Input>> Input::New(std::shared_ptr<offset::Meta> meta,
                                          const configurations::DataSourceConfig& config, const Settings& settings,
                                          Reporting reporting) {
  if (!meta) return Error{"load offset meta is empty"};
  // A misspelt encoding fails the start instead of passing bytes through.
  auto encoding = bufio::ResolveEncoding(config.encoding);
  if (!encoding) return Errorf("data source {}: {}", config.app_id, encoding.error());
  return std::shared_ptr<Input>(
      new Input(std::move(meta), config, settings, WithBusDefaults(std::move(reporting)), std::move(*encoding)));
}

namespace {

// While the line queue is full a reader tests this often whether its file still exists.
std::chrono::nanoseconds BatchInterval(const Settings& settings, const configurations::DataSourceConfig& config) {
  if (settings.batch_interval.count() > 0) return settings.batch_interval;
  if (config.max_batch_interval.count() > 0) return config.max_batch_interval;
  if (config.interval_seconds > 0) return std::chrono::seconds(config.interval_seconds);
  return std::chrono::seconds(2);
}

}  // namespace

Input::Input(std::shared_ptr<offset::Meta> meta, const configurations::DataSourceConfig& config,
             const Settings& settings, Reporting reporting, bufio::Encoding encoding)
    : runnerName_(config.app_id),
      meta_(std::move(meta)),
      fileconf_(config),
      settings_(settings),
      remover_(config),
      watcher_(std::make_unique<DirWatcher>(settings.poll_interval)) {
  offsetKeyGenFn_ = LookupIndexGenerator(fileconf_.file_identify_type);
  if (fileconf_.encoding.empty()) fileconf_.encoding = "utf-8";
  int64_t concurrency = meta_->Concurrency > 0 ? meta_->Concurrency : fileconf_.send_thread_num;
  if (concurrency <= 0) concurrency = 3;
  auto context = std::make_shared<ReaderContext>();
  context->runner_name = meta_->RunnerName;
  context->encoding = std::move(encoding);
  context->meta = meta_;
  context->lines = std::make_shared<input::LineChan>(static_cast<size_t>(concurrency) * 10);
  context->lines->SetSpin(settings_.queue_spin);
  // A runner that waits for lines takes the reader's whole batch at once.
  context->lines->SetDirectHandOver(true);
  context->errors = std::make_shared<input::ErrorChan>(0);
  context->settings = settings_;
  // One pool of read blocks for every file: an idle file holds none.
  context->chunks = std::make_shared<bufio::ChunkPool>(2 * bufio::kChunkPool);
  context->settings.batch_interval = BatchInterval(settings_, fileconf_);
  context->reporting = std::move(reporting);
  context_ = std::move(context);
  maxOpen_ = settings_.max_open_files;
  if (maxOpen_ == 0) {
    rlimit lim{};
    const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    maxOpen_ = static_cast<size_t>(std::clamp<rlim_t>(soft / 2, 64, 4096));
  }
  tailFilePatterns_ = fileconf_.file_patterns;
  ignoreTailFilePatterns_ = fileconf_.ignore_files;
  patterns_.resize(tailFilePatterns_.size());
  for (size_t i = 0; i < tailFilePatterns_.size(); ++i) {
    const std::string& pattern = tailFilePatterns_[i];
    constexpr std::string_view kWild = "*?[\\";
    const auto slash = pattern.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
    const std::string_view last =
        slash == std::string::npos ? std::string_view(pattern) : std::string_view(pattern).substr(slash + 1);
    patterns_[i].dir = dir;
    patterns_[i].eligible = utils::files::ValidatePattern(pattern).ok() &&
                            last.find_first_of(kWild) != std::string_view::npos &&
                            dir.find_first_of(kWild) == std::string::npos;
  }
  order_ = fileconf_.file_read_order;
  orderBy_ = fileconf_.file_read_order_by;
}

Input::~Input() { (void)Close(); }

std::string Input::Name() const { return "fileInput: " + JoinPatterns(tailFilePatterns_); }

std::string Input::GetSource() const {
  std::lock_guard lock(mu_);
  return currentFile_;
}

std::chrono::nanoseconds Input::traverseInterval() const {
  if (settings_.traverse_interval.count() > 0) return settings_.traverse_interval;
  if (fileconf_.traverse_interval.count() > 0) return fileconf_.traverse_interval;
  return std::chrono::seconds(30);
}

Result<int64_t> Input::SenderIndex(std::string_view key) {
  int64_t n = fileconf_.send_thread_num > 0 ? fileconf_.send_thread_num : meta_->Concurrency;
  if (n <= 0) n = 1;
  if (key.empty()) {
    log::Warnf("detech key is empty, use random sender index");
    if (n < 2) return int64_t{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return static_cast<int64_t>(std::uniform_int_distribution<int64_t>(0, n - 2)(rng));
  }
  return static_cast<int64_t>(Fnv1_32(key) % static_cast<uint32_t>(n));
}

Status Input::Start(const sync::CancelToken& token) {
  log::Infof("Runner[{}] Reader start", Name());
  int32_t expected = 0;
  if (!status_.compare_exchange_strong(expected, StatusRunning)) {
    log::Warnf("Runner[{}] {} file transporter already started and is running", runnerName_, log::Quote(Name()));
    return OkStatus();
  }
  sync::CancelToken pass = token.Child();
  {
    std::lock_guard lock(mu_);
    passToken_ = pass;
    if (stop_.Cancelled()) pass.Cancel();
  }
  traverse_ = std::thread([this, pass] { runTraverse(pass); });
  ::pthread_setname_np(traverse_.native_handle(), "file-traverse");
  log::Infof("Runner[{}] {} file transporter started", runnerName_, log::Quote(Name()));
  return OkStatus();
}

void Input::runTraverse(sync::CancelToken token) {
  using Clock = std::chrono::steady_clock;
  const auto period = traverseInterval();
  log::Infof("runner[{}] traverse file directory every: {}", runnerName_, log::FormatDuration(period));
  auto nextPass = Clock::now();
  while (!token.Cancelled()) {
    if (Clock::now() >= nextPass) {
      if (!statLogPath(token)) break;
      // Passes do not pile up: after a long pass the next one starts at once.
      nextPass += period;
      if (nextPass < Clock::now()) nextPass = Clock::now();
    } else if (!serve(token)) {
      break;
    } else {
      suspendIdle();
    }
    events_.clear();
    const bool everything = watcher_->Wait(std::min(nextPass, nextDrainDeadline()), token, events_);
    if (everything) ++lostEvents_;
    if (token.Cancelled()) break;
    applyEvents(everything, token);
    openSettled(token);
  }
  log::Infof("Runner[{}] {} file transporter stopped from running", runnerName_, log::Quote(Name()));
}

Status Input::Close() {
  log::Infof("Runner[{}] {} file transporter is stopping", runnerName_, log::Quote(Name()));
  {
    std::lock_guard lock(mu_);
    stop_.Cancel();
    passToken_.Cancel();
  }
  remover_.Stop();
  if (traverse_.joinable() && traverse_.get_id() != std::this_thread::get_id()) traverse_.join();
  if (!traverse_.joinable() || traverse_.get_id() != std::this_thread::get_id()) {
    for (auto& f : followers_) (void)f->reader->Close();
    followers_.clear();
    openFiles_.store(0, std::memory_order_relaxed);
    byPath_.clear();
    byInode_.clear();
    settling_.clear();
    dormant_.clear();
    dormantFiles_.store(0, std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(mu_);
    currentFile_.clear();
  }
  log::Infof("fileinput close done");
  return OkStatus();
}

void Input::sendError(const Error& err, const sync::CancelToken& token) {
  if (err.message.empty()) return;
  if (context_->errors->Send(err, token) == sync::ChanStatus::kClosed) {
    context_->reporting.alert(context_->runner_name, kErrClosedChan);
    log::Errorf("Reader {} was panicked and recovered from {}", log::Quote(Name()), kErrClosedChan);
  }
}

std::vector<utils::files::Job> Input::processPath() {
  return listPatterns(std::vector<bool>(tailFilePatterns_.size(), true), 0);
}

std::vector<utils::files::Job> Input::listPatterns(const std::vector<bool>& list, size_t reused) {
  utils::files::FilePathWrapper listing(orderBy_, order_);
  for (size_t i = 0; i < tailFilePatterns_.size(); ++i) {
    if (!list[i]) continue;
    const std::string& pattern = tailFilePatterns_[i];
    const size_t before = listing.size();
    auto matches = utils::files::Glob(pattern);
    if (!matches) {
      log::Errorf("Runner[{}] stat tailFilePattern[{}] error {}", runnerName_, pattern, matches.error());
      continue;
    }
    listing.Reserve(listing.size() + matches->size());
    for (auto& path : *matches) {
      bool ignored = false;
      for (const auto& ig : ignoreTailFilePatterns_) {
        auto m = utils::files::Match(ig, path);
        if (m && *m) {
          ignored = true;
          break;
        }
      }
      if (ignored) {
        log::Errorf("skip ignore file: {}", path);
        continue;
      }
      if (utils::files::isSkipFileBySuffix(path)) {
        log::Infof("skip matched file {}, identified by file suffix", path);
        continue;
      }
      if (auto st = listing.Add(std::move(path)); !st) log::Errorf("get file info failed: {}", st.error());
    }
    patterns_[i].matches = listing.size() - before;
  }
  if (listing.empty() && reused == 0) {
    log::Errorf("Runner[{}] tailFilePattern[{}] matches no file", runnerName_, JoinPatterns(tailFilePatterns_));
    return {};
  }
  listing.Sort();
  auto jobs = listing.TakeJobs();
  log::Infof("Runner[{}] statLogPath {} find matches: {}", runnerName_, JoinPatterns(tailFilePatterns_),
             jobs.size() + reused);
  return jobs;
}

std::vector<bool> Input::chooseListings() {
  std::vector<bool> list(patterns_.size(), true);
  const bool removal = remover_.removeDur().count() > 0;  // ages are looked at by listings
  for (size_t i = 0; i < patterns_.size(); ++i) {
    PatternState& p = patterns_[i];
    if (!p.eligible || removal || watcher_->polling()) continue;
    if (p.listed && p.watched && p.lost == lostEvents_ && passes_ - p.pass < settings_.full_listing_every &&
        !dirtyDirs_.contains(p.real)) {
      struct stat st {};
      char buf[PATH_MAX];
      // The same directory, unchanged: no name came or went since.
      if (::stat(p.dir.c_str(), &st) == 0 && st.st_dev == p.dev && st.st_ino == p.ino &&
          SameTime(st.st_mtim, p.mtime) && SameTime(st.st_ctim, p.ctime) && ::realpath(p.dir.c_str(), buf) &&
          p.real == buf) {
        list[i] = false;
        log::Debugf("Runner[{}] {}: directory unchanged, not listed again", runnerName_, tailFilePatterns_[i]);
        continue;
      }
    }
  }
  // What the listings of this pass start from (after every choice: a
  // directory shared by two patterns stays dirty until both decided).
  for (size_t i = 0; i < patterns_.size(); ++i) {
    PatternState& p = patterns_[i];
    if (!list[i] || !p.eligible) continue;
    struct stat st {};
    char buf[PATH_MAX];
    p.listed = ::stat(p.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::realpath(p.dir.c_str(), buf);
    if (!p.listed) continue;
    p.real = buf;
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    p.mtime = st.st_mtim;
    p.ctime = st.st_ctim;
    p.watched = watcher_->watching(p.real);
    p.lost = lostEvents_;
    p.pass = passes_;
  }
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (list[i] && patterns_[i].listed) dirtyDirs_.erase(patterns_[i].real);
  }
  return list;
}

void Input::drainEvents(const sync::CancelToken& token) {
  events_.clear();
  if (watcher_->Wait(std::chrono::steady_clock::time_point::min(), token, events_)) ++lostEvents_;
  if (!events_.empty()) applyEvents(false, token);
  events_.clear();
}

namespace {

// Whether a record's "<device>_<inode>" names the file `info`. Device
// numbers may change across reboots, so only the inode number counts; an
// unknown inode counts as the same.
bool SameInode(std::string_view recorded, const struct stat& info) {
  if (recorded.empty()) return true;
  const auto us = recorded.rfind('_');
  const std::string_view ino = us == std::string_view::npos ? recorded : recorded.substr(us + 1);
  return ino == std::to_string(static_cast<uint64_t>(info.st_ino));
}

// The path an open descriptor's file has now; empty when it was deleted.
std::string PathOfDescriptor(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) return {};
  return path;
}

std::string_view DirView(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string DirOf(const std::string& path) { return std::string(DirView(path)); }

}  // namespace

bool Input::statLogPath(const sync::CancelToken& token) {
  ++passes_;
  drainEvents(token);
  const std::vector<bool> list = chooseListings();
  // Directories not listed now: their files are the ones known already.
  std::vector<std::string> kept;
  size_t reused = 0;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (list[i]) continue;
    reused += patterns_[i].matches;
    if (std::find(kept.begin(), kept.end(), patterns_[i].real) == kept.end()) kept.push_back(patterns_[i].real);
  }
  const bool listedAny = std::find(list.begin(), list.end(), true) != list.end();
  const auto jobs = listPatterns(list, reused);
  if (token.Cancelled()) {
    log::Warnf("Runner[{}] NewActiveInputReader but reader was stopped, will not running...", runnerName_);
    return false;
  }
  // Files that left their path since the last look are drained from now on.
  applyEvents(true, token);
  pruneGone();
  const std::string patterns = JoinPatterns(tailFilePatterns_);
  // Open files in directories not listed: looked at as a listing would.
  if (!kept.empty()) {
    std::vector<std::string> open;
    for (const auto& f : followers_) {
      if (!f->gone && std::find(kept.begin(), kept.end(), DirView(f->path)) != kept.end()) open.push_back(f->path);
    }
    for (const std::string& path : open) {
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) examine(path, info, token);
    }
  }
  // The real path of a listed file that is no link is the real path of its
  // directory and its name: one realpath per directory, not per file.
  std::unordered_map<std::string, std::string> realDirs;
  std::string_view lastDir;  // the directory of the previous job (jobs come directory by directory)
  const std::string* lastReal = nullptr;
  std::string path;
  for (const auto& job : jobs) {
    if (token.Cancelled()) return false;
    struct stat info {};
    const auto slash = job.Path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(job.Path) : std::string_view(job.Path).substr(slash + 1);
    bool resolved = false;
    if (!job.Link && job.Info.st_ino != 0 && !name.empty() && name != "." && name != "..") {
      const std::string_view dir = slash == std::string::npos ? std::string_view(".")
                                   : slash == 0                ? std::string_view("/")
                                                               : std::string_view(job.Path).substr(0, slash);
      if (lastReal == nullptr || dir != lastDir) {
        auto it = realDirs.find(std::string(dir));
        if (it == realDirs.end()) {
          char buf[PATH_MAX];
          const std::string d(dir);
          it = realDirs.emplace(d, ::realpath(d.c_str(), buf) ? std::string(buf) : std::string()).first;
        }
        lastDir = it->first;
        lastReal = &it->second;
      }
      if (!lastReal->empty()) {
        path.assign(*lastReal);
        if (path.back() != '/') path += '/';
        path.append(name);
        info = job.Info;
        resolved = true;
      }
    }
    if (!resolved) {
      // A link (its target may change unseen) or a path that did not resolve:
      // its directory is listed again by the next pass.
      dirtyDirs_.insert(DirOf(job.Path));
      if (char buf[PATH_MAX]; ::realpath(DirOf(job.Path).c_str(), buf)) dirtyDirs_.insert(buf);
      auto real = utils::GetRealPath(job.Path);
      if (!real) {
        log::Errorf("Runner[{}] file pattern {} match {} stat error {}, ignore this match...", runnerName_, patterns,
                    job.Path, real.error());
        continue;
      }
      path = std::move(real->path);
      if (::stat(path.c_str(), &info) != 0) {
        log::Errorf("Runner[{}] file pattern {} match {} stat error {}, ignore this match...", runnerName_, patterns,
                    path, std::strerror(errno));
        continue;
      }
    }
    if (S_ISDIR(info.st_mode)) {
      log::Infof("Runner[{}] {} is dir, only support read file, ignore this match...", runnerName_, path);
      continue;
    }
    examine(path, info, token);
    // Not taken up (not opened, not known unchanged): the next pass looks again.
    if (!byPath_.contains(path) && !dormant_.contains(path)) dirtyDirs_.insert(DirOf(path));
    // Many new files: read what is open and close what is read before
    // opening more.
    if (followers_.size() >= maxOpen_) {
      if (!serve(token)) return false;
      suspendIdle();
    }
  }
  // Dormant files no pattern lists any more are forgotten (their records stay
  // with the tracker, which lets them go once their files are gone). Those in
  // directories not listed now are where they were.
  for (auto it = dormant_.begin(); listedAny && it != dormant_.end();) {
    const bool keep = it->second.listed == passes_ ||
                      (!kept.empty() && std::find(kept.begin(), kept.end(), DirView(it->first)) != kept.end());
    it = keep ? std::next(it) : dormant_.erase(it);
  }
  dormantFiles_.store(dormant_.size(), std::memory_order_relaxed);
  if (!serve(token)) return false;
  suspendIdle();
  // The listing of many files is freed now: give its pages back rather than
  // keep them until the next pass.
  if (jobs.size() >= 4096) ::malloc_trim(0);
  return true;
}


void Input::examine(const std::string& path, const struct stat& info, const sync::CancelToken& token) {
  if (auto it = byInode_.find({info.st_dev, info.st_ino}); it != byInode_.end()) {
    Followed& f = *it->second;
    // Another name of a file already open (a hard link, or its new name after
    // a rename): it is read once, by its reader.
    if (f.gone || f.path != path) return;
    if (meta_->OffsetsMap) meta_->OffsetsMap->UpdateFileSize(info.st_size, f.key, path);
    f.dirty = true;
    checkTruncation(f, true);
    // Removal: read to its end, and every byte of it delivered.
    if (remover_.removeDur().count() > 0 && info.st_size == f.reader->offset()) {
      const int64_t delivered = meta_->OffsetsMap ? meta_->OffsetsMap->Committed(f.key) : info.st_size;
      if (delivered >= info.st_size) remover_.removeIfExpired(path, f.key, info, *meta_, token);
    }
    return;
  }
  // A followed file that was at this path is elsewhere now: let its record go first.
  if (auto it = byPath_.find(path); it != byPath_.end()) checkPlace(*it->second, token, false);
  if (!dormant_.empty() && dormantUnchanged(path, info, token)) return;

  const int64_t size = info.st_size;
  const std::string key = offsetKeyGenFn_(path, info);
  const int64_t recorded = meta_->ReadOffset(key);
  offset::Wrapper* tracker = meta_->OffsetsMap.get();
  if (tracker) tracker->UpdateFileSize(size, key, path);

  // Identity: the record the key names must be this very file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const Error err = Errorf("runner[{}] init NewActiveInputReader fail, {}  {}", runnerName_, path,
                             fmt::format("runner[{}] {} - open file err: {}", runnerName_, path, std::strerror(errno)));
    sendError(err, token);
    log::Errorf("{}, ignore this match...", err);
    return;
  }
  // The descriptor goes to the reader: the file is opened and resolved once.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev) {
    // Replaced in the meantime: the next look opens the new one.
    ::close(fd);
    return;
  }
  const utils::files::FileHead head(fd, size);
  const utils::files::Fingerprint fp = head.Full();
  const std::string inode = utils::GetDevInodeWithFileInfo(info);
  int64_t start = 0;
  bool fresh = false;    // another file than the record of its key
  bool restart = false;  // continues its record: skip ranges delivered before a restart
  const offset::RecordInfo rec = tracker ? tracker->Identify(key) : offset::RecordInfo{};
  if (rec.found) {
    const bool same = SameInode(rec.inode, info) && utils::files::SameContent(fd, size, rec.fingerprint);
    if (same && size >= recorded) {
      start = recorded;
      restart = true;
    } else {
      fresh = true;
      if (same) {
        log::Infof("files[{}] check third time small than offset,read from begin", path);
        log::Infof("[{}]{} fileOffset record invalid, read from start, fisize[{}]", fileconf_.app_id, path, size);
      } else {
        log::Infof("file[{}] is another file than its record (inode {}, now {}), read from start", path, rec.inode,
                   inode);
      }
    }
  } else if (!tracker) {
    start = size >= recorded ? recorded : 0;
  }
  offset::CopyMatch copy;
  if (tracker && !restart) {
    // A copy (copytruncate) or a file renamed while nobody followed it
    // continues where its original was read.
    // Records hashed fewer bytes when their file was shorter: the head read
    // once is hashed at every length asked for.
    copy = tracker->FindCopy([&](int64_t len) { return head.Hash(len); }, key, inode);
    if (copy.found && copy.position > size) {
      // A copy still being written: the next look opens it, once it holds
      // what was read of its original.
      ::close(fd);
      log::Infof("file[{}] repeats the content of {} but holds {} of its {} bytes read: open it later", path,
                 copy.fname, size, copy.position);
      return;
    }
    if (copy.found && !LineEndsBefore(fd, copy.position, context_->encoding)) {
      // The record's position is no line boundary of this file: it does not
      // describe these bytes. A repeat is better than a loss.
      log::Warnf("file[{}] repeats the first bytes of {}, but {} is no line start in it: read from start", path,
                 copy.fname, copy.position);
      copy = {};
    } else if (copy.found) {
      start = copy.position;
      log::Infof("file[{}] repeats the content of {}: continue at {}", path, copy.fname, start);
    } else if (size < offset::kCopyMatchBytes && unsettled(path, size)) {
      // Perhaps the start of a copy being written: reading it from 0 now
      // would repeat what its original delivered.
      ::close(fd);
      return;
    }
  }
  const offset::IndexKey bound =
      tracker ? tracker->Bind(key, path, inode, fp, size, fresh) : offset::MakeIndexKey(key);
  if (tracker && copy.found) tracker->ContinueCopy(bound, copy);
  auto made = ActiveInputReader::NewActiveInputReader(path, bound, key, context_, start, restart, fd, &opened);
  if (!made) {
    const Error err = Errorf("runner[{}] init NewActiveInputReader fail, {}  {}", runnerName_, path, made.error());
    sendError(err, token);
    log::Errorf("{}, ignore this match...", err);
    return;
  }
  if ((*made)->info().st_ino != info.st_ino || (*made)->info().st_dev != info.st_dev) {
    // Replaced in the meantime: the next look opens the new one.
    (void)(*made)->Close();
    return;
  }
  auto f = std::make_unique<Followed>();
  f->reader = std::move(*made);
  f->path = path;
  f->key = key;
  f->dev = info.st_dev;
  f->ino = info.st_ino;
  f->reader->SetIdentity(fp);
  f->lastRead = std::chrono::steady_clock::now();
  log::Infof("ActiveInputReader {} Start", path);
  watcher_->Watch(DirOf(path));
  byPath_[path] = f.get();
  byInode_[{f->dev, f->ino}] = f.get();
  vacated_.erase(path);
  settling_.erase(path);
  followers_.push_back(std::move(f));
  openFiles_.store(followers_.size(), std::memory_order_relaxed);
  if (size == start && restart && remover_.removeDur().count() > 0) {
    const int64_t delivered = tracker ? tracker->Committed(key) : size;
    if (delivered >= size) remover_.removeIfExpired(path, key, info, *meta_, token);
  }
}

void Input::openPath(const std::string& path, const sync::CancelToken& token) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    settling_.erase(path);
    return;
  }
  examine(path, info, token);
}

void Input::pruneGone() {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextPrune_) return;
  nextPrune_ = now + std::min<std::chrono::nanoseconds>(60s, settings_.gone_retention / 10);
  std::unordered_set<std::string_view> followed;
  for (const auto& f : followers_) {
    if (!f->key.empty()) followed.insert(f->key);
  }
  offset::Wrapper* tracker = meta_->OffsetsMap.get();
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> gone;
  for (std::string& key : meta_->Keys()) {
    if (followed.contains(key) || dormant_.contains(key)) continue;
    bool missing;
    if (!key.empty() && key.front() == '/') {
      struct stat st {};
      missing = ::stat(key.c_str(), &st) != 0 && errno == ENOENT;
    } else {
      // An identity key ("inode"): its file is gone once the tracker let its record go.
      missing = tracker == nullptr || !tracker->Identify(key).found;
    }
    if (!missing) continue;
    auto it = goneSince_.find(key);
    const auto since = it == goneSince_.end() ? now : it->second;
    if (now - since >= settings_.gone_retention) {
      meta_->DeleteOffset(key);
    } else {
      gone.emplace(std::move(key), since);
    }
  }
  goneSince_ = std::move(gone);
}

bool Input::unsettled(const std::string& path, int64_t size) {
  const auto now = std::chrono::steady_clock::now();
  auto [it, added] = settling_.try_emplace(path, Settling{size, now});
  if (!added && it->second.size != size) it->second = Settling{size, now};
  if (now - it->second.since < settings_.settle_wait) return true;
  settling_.erase(it);
  return false;
}

void Input::openSettled(const sync::CancelToken& token) {
  if (settling_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> due;
  for (const auto& [path, s] : settling_) {
    if (now - s.since >= settings_.settle_wait) due.emplace_back(path, s.since);
  }
  for (const auto& [path, since] : due) {
    openPath(path, token);
    // Opened, grown (waits again), or no longer a candidate: never looked at twice for one wait.
    if (auto it = settling_.find(path); it != settling_.end() && it->second.since == since) settling_.erase(it);
  }
}

void Input::checkPlace(Followed& f, const sync::CancelToken& token, bool open_successor) {
  if (f.gone) return;
  struct stat st {};
  if (::stat(f.path.c_str(), &st) == 0) {
    if (st.st_dev == f.dev && st.st_ino == f.ino) return;
  } else if (errno != ENOENT) {
    return;  // cannot tell: look again later
  }
  struct stat own {};
  const bool have = ::fstat(f.reader->fd(), &own) == 0;
  std::string moved = have && own.st_nlink > 0 ? PathOfDescriptor(f.reader->fd()) : std::string();
  log::Infof("file[{}] watcher get notification: {}", f.path, moved.empty() ? "REMOVE" : "RENAME");
  const std::string oldPath = f.path;
  const std::string oldKey = f.key;
  byPath_.erase(oldPath);
  vacated_.insert(oldPath);
  f.gone = true;
  f.dirty = true;
  f.lastRead = std::chrono::steady_clock::now();
  offset::Wrapper* tracker = meta_->OffsetsMap.get();
  meta_->DeleteOffset(oldKey);
  if (moved.empty()) {
    if (tracker) tracker->Moved(f.reader->key(), "", "");
    f.reader->SetLatestKey("");
    f.path.clear();
    f.key.clear();
  } else {
    // A file still followed at the new name has moved on too (rotations
    // rename the oldest first): it makes room before this one takes its key.
    if (auto it = byPath_.find(moved); it != byPath_.end() && it->second != &f) checkPlace(*it->second, token, false);
    const std::string newKey = offsetKeyGenFn_(moved, own);
    // A file still being drained under that key has moved on since: its
    // record keeps receiving ranges, but the key is not its own any more.
    for (auto& g : followers_) {
      if (g.get() != &f && g->gone && g->key == newKey) {
        g->key.clear();
        g->reader->SetLatestKey("");
      }
    }
    if (tracker) tracker->Moved(f.reader->key(), newKey, moved);
    f.path = moved;
    f.key = newKey;
    f.reader->SetLatestKey(newKey);
    meta_->UpdateOffset(newKey, f.reader->offset());
    watcher_->Watch(DirOf(moved));
  }
  // The file now at the old path, if any, is read at once.
  if (open_successor) openPath(oldPath, token);
}

void Input::checkTruncation(Followed& f, bool content) {
  const int fd = f.reader->fd();
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  const int64_t size = st.st_size;
  // Not written since the last look at its first bytes: they are the same.
  const bool unchanged = size == f.checkedSize && SameTime(st.st_mtim, f.checkedMtime) &&
                         SameTime(st.st_ctim, f.checkedCtime);
  if (unchanged) content = false;
  bool truncated = size < f.reader->offset();
  const utils::files::Fingerprint identity = f.reader->identity();
  const bool growing = identity.known() && identity.len < utils::files::kFingerprintBytes && size > identity.len;
  utils::files::Fingerprint longer;
  if (!truncated && identity.known() && (content || growing)) {
    // One read of the first bytes: the longer identity is taken of the very
    // bytes that proved the old one, never of content written after a
    // truncation in between.
    const utils::files::FileHead head(fd, size);
    const std::optional<uint64_t> h = head.Hash(identity.len);
    if (!h || *h != identity.hash) {
      truncated = true;
    } else if (growing) {
      longer = head.Full();
    }
  }
  if (content && !truncated) {
    f.checkedSize = size;
    f.checkedMtime = st.st_mtim;
    f.checkedCtime = st.st_ctim;
  }
  offset::Wrapper* tracker = meta_->OffsetsMap.get();
  if (truncated) {
    const std::string& path = f.path.empty() ? f.reader->path() : f.path;
    log::Infof("files[{}] check third time small than offset,read from begin", path);
    log::Infof("[{}]{} fileOffset record invalid, read from start, fisize[{}]", fileconf_.app_id, path, size);
    utils::files::Fingerprint fp;
    if (auto got = utils::files::ComputeFingerprint(fd, size); got) fp = *got;
    offset::IndexKey bound = f.reader->key();
    if (tracker) {
      tracker->Retire(bound);
      bound = f.key.empty() ? offset::MakeIndexKey(offset::KeyView(bound))
                            : tracker->Bind(f.key, f.path, utils::GetDevInodeWithFileInfo(st), fp, size, true);
    }
    f.reader->Rebind(bound, 0);
    f.reader->SetIdentity(fp);
    f.dirty = true;
    return;
  }
  if (longer.known()) {
    f.reader->SetIdentity(longer);
    if (tracker) tracker->SetReadPosition(f.reader->key(), f.reader->offset(), &longer);
  }
}

bool Input::serve(const sync::CancelToken& token) {
  for (;;) {
    bool any = false;
    for (size_t i = 0; i < followers_.size(); ++i) {
      Followed& f = *followers_[i];
      if (!f.dirty && !f.gone) continue;
      {
        std::lock_guard lock(mu_);
        currentFile_ = f.reader->path();
      }
      const auto r = f.reader->Step(token);
      if (r == ActiveInputReader::StepResult::kStopped) return false;
      if (r == ActiveInputReader::StepResult::kRead) {
        any = true;
        f.lastRead = std::chrono::steady_clock::now();
        continue;
      }
      f.dirty = false;
      f.reader->Flush(token);  // what this burst read, in one progress event
      // The reader found other first bytes: truncated and written again
      // (its size says nothing), so the content is compared at once.
      const bool replaced = f.reader->TakeReplaced();
      if (replaced) f.checkedSize = -1;
      checkTruncation(f, replaced);
      // Truncated: its new content is read now, not after the next event
      // (the one that showed the truncation may have been the last).
      if (f.dirty) any = true;
    }
    closeDrained(false);
    if (!any) break;
  }
  std::lock_guard lock(mu_);
  currentFile_.clear();
  return true;
}

void Input::applyEvents(bool everything, const sync::CancelToken& token) {
  if (everything) {
    std::vector<Followed*> live;
    for (auto& f : followers_) {
      f->dirty = true;
      if (!f->gone) live.push_back(f.get());
    }
    for (Followed* f : live) checkPlace(*f, token);
    return;
  }
  for (const auto& e : events_) {
    // Names came or went, or a file no reader knows was written: only a
    // listing of the directory sees what that means.
    if (e.arrived || e.gone || (!byPath_.contains(e.path) && !dormant_.contains(e.path))) {
      dirtyDirs_.emplace(DirView(e.path));
    }
    if (auto it = byPath_.find(e.path); it != byPath_.end()) {
      Followed& f = *it->second;
      if (e.changed) f.dirty = true;
      if (e.gone || e.arrived) checkPlace(f, token);
    } else if (auto d = dormant_.find(e.path); d != dormant_.end()) {
      // A dormant file: written (opened again where it was left), or gone.
      if (e.gone) {
        struct stat st {};
        const bool there = ::stat(e.path.c_str(), &st) == 0 && st.st_dev == d->second.dev &&
                           st.st_ino == d->second.ino;
        if (!there) leaveDormant(e.path, token);
      }
      if (e.changed || e.arrived) openPath(e.path, token);
    } else if (e.arrived && vacated_.contains(e.path)) {
      // A new file where a followed one was: read at once.
      openPath(e.path, token);
    } else if ((e.arrived || e.changed) && settling_.contains(e.path)) {
      openPath(e.path, token);
    }
  }
}

std::chrono::steady_clock::time_point Input::nextDrainDeadline() const {
  auto next = std::chrono::steady_clock::time_point::max();
  for (const auto& f : followers_) {
    if (f->gone) next = std::min(next, f->lastRead + settings_.drain_wait);
  }
  for (const auto& [path, s] : settling_) next = std::min(next, s.since + settings_.settle_wait);
  return next;
}

void Input::forget(Followed& f) {
  if (!f.gone) byPath_.erase(f.path);
  byInode_.erase({f.dev, f.ino});
  (void)f.reader->Close();
}

bool Input::dormantUnchanged(const std::string& path, const struct stat& info, const sync::CancelToken& token) {
  auto it = dormant_.find(path);
  if (it == dormant_.end()) return false;
  Dormant& d = it->second;
  if (d.dev != info.st_dev || d.ino != info.st_ino) {
    // Another file at its path: the dormant one moved on (or was removed).
    leaveDormant(path, token);
    return false;
  }
  if (info.st_size == d.size && SameTime(info.st_mtim, d.mtime) && SameTime(info.st_ctim, d.ctime)) {
    d.listed = passes_;
    if (remover_.removeDur().count() > 0) {
      const std::string key = offsetKeyGenFn_(path, info);
      const int64_t delivered = meta_->OffsetsMap ? meta_->OffsetsMap->Committed(key) : info.st_size;
      if (delivered >= info.st_size) {
        remover_.removeIfExpired(path, key, info, *meta_, token);
        if (::access(path.c_str(), F_OK) != 0) dormant_.erase(path);
      }
    }
    return true;
  }
  // Written (or truncated) since: opened again, where the latest map says.
  dormant_.erase(it);
  dormantFiles_.store(dormant_.size(), std::memory_order_relaxed);
  return false;
}

void Input::leaveDormant(const std::string& path, const sync::CancelToken& token) {
  auto it = dormant_.find(path);
  if (it == dormant_.end()) return;
  const Dormant d = it->second;
  dormant_.erase(it);
  dormantFiles_.store(dormant_.size(), std::memory_order_relaxed);
  vacated_.insert(path);
  // Renamed within its directory (rotation): find its new name by its inode.
  std::string moved;
  struct stat now {};
  const std::string dir = DirOf(path);
  if (DIR* dp = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(dp)) {
      if (e->d_ino != d.ino) continue;
      std::string candidate = dir == "/" ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
      if (::stat(candidate.c_str(), &now) == 0 && now.st_dev == d.dev && now.st_ino == d.ino &&
          S_ISREG(now.st_mode)) {
        moved = std::move(candidate);
        break;
      }
    }
    ::closedir(dp);
  }
  struct stat old {};
  old.st_dev = d.dev;
  old.st_ino = d.ino;
  const std::string oldKey = offsetKeyGenFn_(path, old);
  const int64_t position = meta_->ReadOffset(oldKey);
  offset::Wrapper* tracker = meta_->OffsetsMap.get();
  log::Infof("file[{}] watcher get notification: {}", path, moved.empty() ? "REMOVE" : "RENAME");
  // A key object for the record of the file (as its reader had), to move it.
  const offset::IndexKey bound =
      tracker ? tracker->Bind(oldKey, path, utils::GetDevInodeWithFileInfo(old), {}, d.size, false)
              : offset::IndexKey();
  meta_->DeleteOffset(oldKey);
  if (moved.empty()) {
    if (tracker) tracker->Moved(bound, "", "");
    return;
  }
  // A file followed at the new name has moved on too: it makes room first.
  if (auto f = byPath_.find(moved); f != byPath_.end()) checkPlace(*f->second, token, false);
  const std::string newKey = offsetKeyGenFn_(moved, now);
  if (tracker) tracker->Moved(bound, newKey, moved);
  meta_->UpdateOffset(newKey, position);
  Dormant there = d;
  there.listed = passes_;
  dormant_[moved] = there;
  dormantFiles_.store(dormant_.size(), std::memory_order_relaxed);
}

void Input::suspendIdle() {
  if (followers_.size() <= maxOpen_) return;
  // Down to nine tenths of the limit, so that the next new files do not close
  // one file each.
  const size_t target = maxOpen_ - maxOpen_ / 10;
  std::vector<Followed*> idle;
  for (auto& f : followers_) {
    if (f->gone || f->dirty) continue;
    idle.push_back(f.get());
  }
  const size_t want = std::min(idle.size(), followers_.size() - target);
  if (want == 0) return;
  std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(want - 1), idle.end(),
                   [](const Followed* a, const Followed* b) { return a->lastRead < b->lastRead; });
  idle.resize(want);
  std::unordered_set<const Followed*> closing;
  for (Followed* f : idle) {
    struct stat st {};
    // Read to its end, every line complete: nothing is left in the reader.
    if (::fstat(f->reader->fd(), &st) != 0 || st.st_size != f->reader->offset()) continue;
    Dormant d;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    d.size = st.st_size;
    d.mtime = st.st_mtim;
    d.ctime = st.st_ctim;
    d.listed = passes_;
    dormant_[f->path] = d;
    closing.insert(f);
  }
  if (closing.empty()) return;
  std::erase_if(followers_, [&](const std::unique_ptr<Followed>& f) {
    if (!closing.contains(f.get())) return false;
    forget(*f);
    return true;
  });
  openFiles_.store(followers_.size(), std::memory_order_relaxed);
  dormantFiles_.store(dormant_.size(), std::memory_order_relaxed);
  log::Infof("Runner[{}] {} idle files closed ({} open, {} closed while idle)", runnerName_, closing.size(),
             followers_.size(), dormant_.size());
}

void Input::closeDrained(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < followers_.size();) {
    Followed& f = *followers_[i];
    if (f.gone && (all || now - f.lastRead >= settings_.drain_wait)) {
      log::Infof("Runner[{}] ActiveInputReader[{}] read to its end after it was {}, offset:{}", runnerName_,
                 f.reader->path(), f.path.empty() ? "deleted" : "renamed to " + f.path, f.reader->offset());
      forget(f);
      followers_.erase(followers_.begin() + static_cast<std::ptrdiff_t>(i));
      openFiles_.store(followers_.size(), std::memory_order_relaxed);
      continue;
    }
    ++i;
  }
}

}  // namespace ferrow::input::file
