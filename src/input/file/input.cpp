#include "input/file/input.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "input/file/active_reader.h"
#include "log/format.h"
#include "log/log.h"
#include "sync/ticker.h"
#include "utils/paths.h"

namespace ferrow::input::file {

namespace {

std::string JoinPatterns(const std::vector<std::string>& patterns) {
  std::string out;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i) out += ", ";
    out += patterns[i];
  }
  return out;
}

constexpr const char* kErrClosedChan = "send on closed channel";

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
  return std::shared_ptr<Input>(new Input(std::move(meta), config, settings, WithBusDefaults(std::move(reporting))));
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
             const Settings& settings, Reporting reporting)
    : runnerName_(config.app_id),
      meta_(std::move(meta)),
      fileconf_(config),
      settings_(settings),
      remover_(config) {
  offsetKeyGenFn_ = LookupIndexGenerator(fileconf_.file_identify_type);
  if (fileconf_.encoding.empty()) fileconf_.encoding = "utf-8";
  int64_t concurrency = meta_->Concurrency > 0 ? meta_->Concurrency : fileconf_.send_thread_num;
  if (concurrency <= 0) concurrency = 3;
  auto context = std::make_shared<ReaderContext>();
  context->runner_name = meta_->RunnerName;
  context->encoding = fileconf_.encoding;
  context->meta = meta_;
  context->lines = std::make_shared<input::LineChan>(static_cast<size_t>(concurrency) * 10);
  context->lines->SetSpin(settings_.queue_spin);
  // A runner that waits for lines takes the reader's whole batch at once.
  context->lines->SetDirectHandOver(true);
  context->errors = std::make_shared<input::ErrorChan>(0);
  context->settings = settings_;
  context->settings.batch_interval = BatchInterval(settings_, fileconf_);
  context->reporting = std::move(reporting);
  context_ = std::move(context);
  tailFilePatterns_ = fileconf_.file_patterns;
  ignoreTailFilePatterns_ = fileconf_.ignore_files;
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
  const auto period = traverseInterval();
  log::Infof("runner[{}] traverse file directory every: {}", runnerName_, log::FormatDuration(period));
  sync::Ticker ticker(period);
  while (!token.Cancelled()) {
    statLogPath(token);
    if (!token.SleepUntil(ticker.next())) break;
    ticker.Advance();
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

void Input::sendError(const Error& err, const sync::CancelToken& token) {
  if (err.message.empty()) return;
  if (context_->errors->Send(err, token) == sync::ChanStatus::kClosed) {
    context_->reporting.alert(kErrClosedChan, token);
    log::Errorf("Reader {} was panicked and recovered from {}", log::Quote(Name()), kErrClosedChan);
  }
}

std::vector<utils::files::Job> Input::processPath() {
  utils::files::FilePathWrapper listing(orderBy_, order_);
  for (const auto& pattern : tailFilePatterns_) {
    auto matches = utils::files::Glob(pattern);
    if (!matches) {
      log::Errorf("Runner[{}] stat tailFilePattern[{}] error {}", runnerName_, pattern, matches.error());
      continue;
    }
    for (const auto& path : *matches) {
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
      if (auto st = listing.Add(path); !st) log::Errorf("get file info failed: {}", st.error());
    }
  }
  if (listing.empty()) {
    log::Errorf("Runner[{}] tailFilePattern[{}] matches no file", runnerName_, JoinPatterns(tailFilePatterns_));
    return {};
  }
  listing.Sort();
  auto jobs = listing.Jobs();
  log::Infof("Runner[{}] statLogPath {} find matches: {}", runnerName_, JoinPatterns(tailFilePatterns_), jobs.size());
  return jobs;
}

bool Input::statLogPath(const sync::CancelToken& token) {
  const auto jobs = processPath();
  if (token.Cancelled()) {
    log::Warnf("Runner[{}] NewActiveInputReader but reader was stopped, will not running...", runnerName_);
    return false;
  }
  const std::string patterns = JoinPatterns(tailFilePatterns_);
  for (const auto& job : jobs) {
    if (token.Cancelled()) return false;
    auto real = utils::GetRealPath(job.Path);
    if (!real) {
      log::Errorf("Runner[{}] file pattern {} match {} stat error {}, ignore this match...", runnerName_, patterns,
                  job.Path, real.error());
      continue;
    }
    const std::string& path = real->path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      log::Errorf("Runner[{}] file pattern {} match {} stat error {}, ignore this match...", runnerName_, patterns,
                  path, std::strerror(errno));
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      log::Infof("Runner[{}] {} is dir, only support read file, ignore this match...", runnerName_, path);
      continue;
    }
    const int64_t size = info.st_size;
    const std::string key = offsetKeyGenFn_(path, info);
    const int64_t recorded = meta_->ReadOffset(key);
    if (meta_->OffsetsMap) meta_->OffsetsMap->UpdateFileSize(size, key, path);
    if (size == recorded) {
      remover_.removeIfExpired(path, key, info, *meta_, token);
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
    auto made = ActiveInputReader::NewActiveInputReader(path, key, context_, job.Limit);
    if (!made) {
      const Error err = Errorf("runner[{}] init NewActiveInputReader fail, {}  {}", runnerName_, path, made.error());
      sendError(err, token);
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

}  // namespace ferrow::input::file
