#include "input/file/input.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "eventbus/alert_message.h"
#include "input/file/active_reader.h"
#include "log/format.h"
#include "log/log.h"
#include "utils/paths.h"

namespace ferrow::file {

namespace {

std::mutex& SettingsMu() {
  static std::mutex mu;
  return mu;
}
Settings& GlobalSettings() {
  static Settings s;
  return s;
}

std::string JoinPatterns(const std::vector<std::string>& patterns) {
  std::string out;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i) out += ", ";
    out += patterns[i];
  }
  return out;
}

void NameThread(std::thread& t, const char* name) { ::pthread_setname_np(t.native_handle(), name); }

constexpr const char* kErrClosedChan = "send on closed channel";

}  // namespace

void SetSettings(const Settings& settings) {
  std::lock_guard lock(SettingsMu());
  GlobalSettings() = settings;
}

Settings CurrentSettings() {
  std::lock_guard lock(SettingsMu());
  return GlobalSettings();
}

std::string fnameIndexGenerator(const std::string& path, const struct stat&) { return path; }

std::string inodeIndexGenerator(const std::string& path, const struct stat& info) {
  std::string key = utils::GetDevInodeWithFileInfo(info);
  if (key.empty()) {
    log::Errorf("cannot tranfer fileinfo into inode related data, use filepath as identifier: {}", path);
    return path;
  }
  return key;
}

IndexGenerator LookupIndexGenerator(const std::string& type) {
  if (type == "inode") return &inodeIndexGenerator;
  return &fnameIndexGenerator;
}

void Register() {
  input::RegisterSource("file", [](std::shared_ptr<offset::Meta> meta, const configurations::DataSourceConfig& config)
                                    -> Result<input::SourcePtr> {
    auto in = Input::New(std::move(meta), config);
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
                                          const configurations::DataSourceConfig& config, const Settings& settings) {
  if (!meta) return Error{"load offset meta is empty"};
  std::shared_ptr<Input> in(new Input(std::move(meta), config, settings));
  in->startRemoval();
  return in;
}

Input::Input(std::shared_ptr<offset::Meta> meta, const configurations::DataSourceConfig& config,
             const Settings& settings)
    : RunnerName_(config.app_id),
      meta_(std::move(meta)),
      deleteDirs_(10),
      fileconf_(config),
      settings_(settings) {
  offsetKeyGenFn_ = LookupIndexGenerator(fileconf_.file_identify_type);
  if (fileconf_.encoding.empty()) fileconf_.encoding = "utf-8";
  int64_t concurrency = meta_->Concurrency > 0 ? meta_->Concurrency : fileconf_.send_thread_num;
  if (concurrency <= 0) concurrency = 3;
  msgChan_ = std::make_shared<input::LineChan>(static_cast<size_t>(concurrency) * 10);
  msgChan_->SetSpin(settings_.queue_spin);
  // A runner that waits for lines takes the reader's whole batch at once.
  msgChan_->SetDirectHandOver(true);
  errChan_ = std::make_shared<input::ErrorChan>(0);
  TailFilePatterns_ = fileconf_.file_patterns;
  IgnoreTailFilePatterns_ = fileconf_.ignore_files;
  Order_ = fileconf_.file_read_order;
  OrderBy_ = fileconf_.file_read_order_by;
}

Input::~Input() {
  (void)Close();
  stop_.Cancel();
  deleteDirs_.Close();
  if (remover_.joinable()) remover_.join();
}

std::string Input::Name() const { return "fileInput: " + JoinPatterns(TailFilePatterns_); }

std::string Input::GetSource() const {
  std::lock_guard lock(mu_);
  return currentFile_;
}

std::chrono::nanoseconds Input::batchInterval() const {
  if (settings_.batch_interval.count() > 0) return settings_.batch_interval;
  if (fileconf_.max_batch_interval.count() > 0) return fileconf_.max_batch_interval;
  if (fileconf_.interval_seconds > 0) return std::chrono::seconds(fileconf_.interval_seconds);
  return std::chrono::seconds(2);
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
    log::Warnf("Runner[{}] {} file transporter already started and is running", RunnerName_, log::Quote(Name()));
    return OkStatus();
  }
  sync::CancelToken pass = token.Child();
  {
    std::lock_guard lock(mu_);
    passToken_ = pass;
    if (stop_.Cancelled()) pass.Cancel();
  }
  traverse_ = std::thread([this, pass] { runTraverse(pass); });
  NameThread(traverse_, "file-traverse");
  log::Infof("Runner[{}] {} file transporter started", RunnerName_, log::Quote(Name()));
  return OkStatus();
}

void Input::runTraverse(sync::CancelToken token) {
  const auto period = traverseInterval();
  log::Infof("runner[{}] traverse file directory every: {}", RunnerName_, log::FormatDuration(period));
  sync::Ticker ticker(period);
  while (!token.Cancelled()) {
    statLogPath(token);
    if (!token.SleepUntil(ticker.next())) break;
    ticker.Advance();
  }
  log::Infof("Runner[{}] {} file transporter stopped from running", RunnerName_, log::Quote(Name()));
}

Status Input::Close() {
  log::Infof("Runner[{}] {} file transporter is stopping", RunnerName_, log::Quote(Name()));
  {
    std::lock_guard lock(mu_);
    stop_.Cancel();
    passToken_.Cancel();
  }
  if (traverse_.joinable() && traverse_.get_id() != std::this_thread::get_id()) traverse_.join();
  std::shared_ptr<ActiveInputReader> reader;
  {
    std::lock_guard lock(mu_);
    reader = std::move(currentActiveReader_);
    currentFile_.clear();
  }
  if (reader) (void)reader->Close();
  log::Infof("fileinput close done");
  return OkStatus();
}

void Input::sendError(const Error& err, const sync::CancelToken& token, std::string_view who) {
  if (err.message.empty()) return;
  if (errChan_->Send(err, token) == sync::ChanStatus::kClosed) {
    eventbus::PublishAlert(kErrClosedChan, token);
    log::Errorf("Reader {} was panicked and recovered from {}", log::Quote(who), kErrClosedChan);
  }
}

std::vector<files::Job> Input::processPath() {
  files::FilePathWrapper listing(OrderBy_, Order_);
  for (const auto& pattern : TailFilePatterns_) {
    auto matches = files::Glob(pattern);
    if (!matches) {
      log::Errorf("Runner[{}] stat tailFilePattern[{}] error {}", RunnerName_, pattern, matches.error());
      continue;
    }
    for (const auto& path : *matches) {
      bool ignored = false;
      for (const auto& ig : IgnoreTailFilePatterns_) {
        auto m = files::Match(ig, path);
        if (m && *m) {
          ignored = true;
          break;
        }
      }
      if (ignored) {
        log::Errorf("skip ignore file: {}", path);
        continue;
      }
      if (files::isSkipFileBySuffix(path)) {
        log::Infof("skip matched file {}, identified by file suffix", path);
        continue;
      }
      if (auto st = listing.Add(path); !st) log::Errorf("get file info failed: {}", st.error());
    }
  }
  if (listing.empty()) {
    log::Errorf("Runner[{}] tailFilePattern[{}] matches no file", RunnerName_, JoinPatterns(TailFilePatterns_));
    return {};
  }
  listing.Sort();
  auto jobs = listing.Jobs();
  log::Infof("Runner[{}] statLogPath {} find matches: {}", RunnerName_, JoinPatterns(TailFilePatterns_), jobs.size());
  return jobs;
}

bool Input::statLogPath(const sync::CancelToken& token) {
  const auto jobs = processPath();
  if (token.Cancelled()) {
    log::Warnf("Runner[{}] NewActiveInputReader but reader was stopped, will not running...", RunnerName_);
    return false;
  }
  const std::string patterns = JoinPatterns(TailFilePatterns_);
  for (const auto& job : jobs) {
    if (token.Cancelled()) return false;
    auto real = utils::GetRealPath(job.Path);
    if (!real) {
      log::Errorf("Runner[{}] file pattern {} match {} stat error {}, ignore this match...", RunnerName_, patterns,
                  job.Path, real.error());
      continue;
    }
    const std::string& path = real->path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      log::Errorf("Runner[{}] file pattern {} match {} stat error {}, ignore this match...", RunnerName_, patterns,
                  path, std::strerror(errno));
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      log::Infof("Runner[{}] {} is dir, only support read file, ignore this match...", RunnerName_, path);
      continue;
    }
    const int64_t size = info.st_size;
    const std::string key = offsetKeyGenFn_(path, info);
    const int64_t recorded = meta_->ReadOffset(key);
    if (meta_->OffsetsMap) meta_->OffsetsMap->UpdateFileSize(size, key, path);
    if (size == recorded) {
      removeIfExpired(path, key, info, token);
      continue;
    }
    if (size < recorded) {
      struct stat fresh {};
      if (::stat(path.c_str(), &fresh) != 0) {
        log::Errorf("file[{}] stat error {}", path, std::strerror(errno));
        continue;
      }
      if (fresh.st_size > recorded) {
        log::Infof("files[{}] size[{}] check multi time bigger than offset[{}],read from offset", path,
                   static_cast<int64_t>(fresh.st_size), recorded);
      } else {
        log::Infof("files[{}] check third time small than offset,read from begin", path);
        meta_->UpdateOffset(key, 0);
        if (meta_->OffsetsMap) meta_->OffsetsMap->ResetOffset(key);
        log::Infof("[{}]{} fileOffset record invalid, read from start, fisize[{}]", fileconf_.app_id, path, size);
        if (const int64_t now = meta_->ReadOffset(key); now != 0) {
          log::Infof("offset update file fileOffset record fail, {}, {}", path, now);
          continue;
        }
      }
    }
    auto made = ActiveInputReader::NewActiveInputReader(path, key, *this, job.Limit);
    if (!made) {
      const Error err = Errorf("runner[{}] init NewActiveInputReader fail, {}  {}", RunnerName_, path, made.error());
      sendError(err, token, Name());
      log::Errorf("{}, ignore this match...", err);
      continue;
    }
    std::shared_ptr<ActiveInputReader> reader = std::move(*made);
    {
      std::lock_guard lock(mu_);
      currentActiveReader_ = reader;
      currentFile_ = path;
    }
    log::Infof("ActiveInputReader {} Start", path);
    if (reader->Start(token) == ActiveInputReader::RunResult::kStopped) return false;  // left for Close
    (void)reader->Close();
    std::lock_guard lock(mu_);
    currentActiveReader_.reset();
    currentFile_.clear();
  }
  return true;
}

// ---- Removal of uploaded files

void Input::startRemoval() {
  if (fileconf_.offset_remove == 0 || fileconf_.unit_remove.empty()) {
    log::Infof("===File Deletion Monitoring Function is Not Enabled===");
    return;
  }
  log::Infof("===File Deletion Monitoring Function is Enabled===");
  if (fileconf_.remove_dirs) {
    log::Infof("===Folder Deletion Monitoring Function is Enabled===");
  } else {
    log::Infof("===Folder Deletion Monitoring Function is Not Enabled===");
  }
  const std::string& u = fileconf_.unit_remove;
  std::chrono::nanoseconds unit{0};
  if (u == "d" || u == "day" || u == "daily") {
    unit = std::chrono::hours(24);
  } else if (u == "h" || u == "hour" || u == "hourly") {
    unit = std::chrono::hours(1);
  } else if (u == "qv-test-second") {
    unit = std::chrono::seconds(1);
  } else {
    log::Infof("===File Deletion Monitoring Function is Not Enabled===");
    return;
  }
  removeDur_ = unit * fileconf_.offset_remove;
  remover_ = std::thread([this] { runDeleteFiles(); });
  NameThread(remover_, "file-remove");
}

void Input::runDeleteFiles() {
  std::string dir;
  while (deleteDirs_.Recv(dir, stop_) == sync::ChanStatus::kOk) deleteFiles(dir);
}

bool hasChild(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  return it != std::filesystem::directory_iterator();
}

void Input::deleteFiles(const std::string& dir) {
  log::Infof("run delete uploaded files");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    log::Errorf("failed to get folder[{}] info: {}", dir, std::strerror(errno));
    return;
  }
  if (hasChild(dir) || !S_ISDIR(st.st_mode)) {
    log::Infof("folder[{}] has child", dir);
    return;
  }
  if (::rmdir(dir.c_str()) != 0) {
    log::Errorf("remove file error: {}", std::strerror(errno));
    return;
  }
  log::Infof("remove folder success :{}", dir);
}

void Input::removeIfExpired(const std::string& path, const std::string& key, const struct stat& info,
                            const sync::CancelToken& token) {
  if (removeDur_.count() <= 0) return;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  if (std::chrono::system_clock::now() - mtime < removeDur_) return;
  const int rc = ::unlink(path.c_str());
  const int err = errno;
  log::Infof("file[{}] pass live,delete!", path);
  if (rc != 0) {
    log::Errorf("failed to delete file :{}", std::strerror(err));
    return;
  }
  meta_->DeleteOffset(key);
  if (fileconf_.remove_dirs) {
    deleteDirs_.Send(std::filesystem::path(path).parent_path().string(), token);
  }
}

}  // namespace ferrow::file
