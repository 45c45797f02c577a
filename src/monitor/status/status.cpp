/*
 * Turns queued statuses into per-key byte totals and speeds. Publishers only put a status on the
 * channel; the task in Run takes batches off it, Apply adds each one to its key's window and
 * figures, and Calculate divides the window's bytes by its span. Windows and figures sit in
 * separate caches under the same key, and a speed is stored only while both hold it.
 */
#include "monitor/status/status.h"

#include <pthread.h>

#include "sync/gather.h"
#include "sync/ticker.h"

namespace ferrow::monitor::status {

namespace {

int64_t Nanos(runtime::WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A new window starts at its first status's own time, so a lone first status spans 0 and yields no
// speed.
std::shared_ptr<Window> OpenWindow(WindowCache& cache, const std::string& key, int64_t now) {
  return cache.GetOrAdd(key, [now] {
    auto w = std::make_shared<Window>();
    w->startTime.store(now);
    return w;
  });
}

std::shared_ptr<MetricInfo> Figures(MetricCache& cache, const std::string& key) {
  return cache.GetOrAdd(key, [] { return std::make_shared<MetricInfo>(); });
}

// One calculation over a window cache: `store` receives each key's speed.
template <typename Store>
void CalculateWindows(WindowCache& windows, MetricCache& metrics, Store store) {
  // Keys returns a copy and Peek leaves the order alone, so calculating does not keep quiet keys
  // from being evicted.
  for (const auto& key : windows.Keys()) {
    auto w = windows.Peek(key);
    auto m = metrics.Peek(key);
    if (!w || !m) continue;
    // Reading and zeroing in one step means bytes added meanwhile count either now or in the next
    // window, never twice.
    const int64_t count = (*w)->bytes.exchange(0);
    if (count < 0) continue;
    const int64_t start = (*w)->startTime.load();
    const int64_t end = (*w)->endTime.load();
    const double elapsed = static_cast<double>(end - start) / 1e9;
    // The next window starts where this one ended: after a last status at 4 s, 10000 B up to 9 s
    // give 10000 / 5 = 2000 B/s.
    if (elapsed > 0) {
      store(**m, static_cast<double>(count) / elapsed);
      (*w)->startTime.store(end);
    }
  }
}

}  // namespace

RunnerStatus::RunnerStatus(Settings settings)
    : settings_(settings),
      chan_(kQueueCapacity),
      reader_windows_(settings.cache_size),
      sender_windows_(settings.cache_size),
      input_metrics_(settings.cache_size),
      output_metrics_(settings.cache_size) {}

RunnerStatus::~RunnerStatus() { Stop(); }

void RunnerStatus::Start() {
  // The token stays cancelled after Stop, so a stopped status cannot be started again.
  if (started_.exchange(true) || stop_.Cancelled()) return;
  task_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "status");
    Run();
  });
}

void RunnerStatus::Stop() {
  stop_.Cancel();
  chan_.Close();
  // A thread cannot join itself, so a call from the task only signals the end.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

bool RunnerStatus::PublishInputStatus(runtime::InputStatus status) {
  return chan_.Send(Status(std::move(status)), stop_) == sync::ChanStatus::kOk;
}

bool RunnerStatus::PublishOutputStatus(runtime::OutputStatus status) {
  return chan_.Send(Status(std::move(status)), stop_) == sync::ChanStatus::kOk;
}

void RunnerStatus::Run() {
  constexpr size_t kMaxBatch = 256;
  sync::Ticker ticker(settings_.calc_interval);
  sync::Gathering<Status> gathering(settings_.gather);
  std::vector<Status> batch;
  batch.reserve(kMaxBatch);
  for (;;) {
    batch.clear();
    // The ticker's deadline bounds the wait, so the calculation runs even when nothing arrives.
    const auto st = gathering.RecvBatch(chan_, batch, kMaxBatch, stop_, ticker.next());
    if (st == sync::ChanStatus::kOk) {
      for (const auto& status : batch) std::visit([this](const auto& s) { Apply(s); }, status);
    } else if (st != sync::ChanStatus::kTimeout) {
      return;
    }
    // Tested after a batch too, so a steady stream cannot hold the calculation back.
    if (ticker.Due()) {
      Calculate();
      ticker.Advance();
    }
  }
}

void RunnerStatus::Apply(const runtime::InputStatus& s) {
  const int64_t now = Nanos(s.publishTime);
  auto w = OpenWindow(reader_windows_, s.index, now);
  w->endTime.store(now);
  w->bytes.fetch_add(s.batchSize);
  auto m = Figures(input_metrics_, s.index);
  // -1 leaves the last known value in place.
  if (s.size != -1) m->Size.store(s.size);
  if (s.offset != -1) m->HasReadSize.store(s.offset);
}

void RunnerStatus::Apply(const runtime::OutputStatus& s) {
  const int64_t now = Nanos(s.publishTime);
  auto w = OpenWindow(sender_windows_, s.index, now);
  w->endTime.store(now);
  // Failed batches count towards the speed too; only the totals below tell them apart.
  w->bytes.fetch_add(s.size);
  auto m = Figures(output_metrics_, s.index);
  if (s.success) {
    m->HasSendSize.fetch_add(s.size);
  } else {
    m->HasFailedSendSize.fetch_add(s.size);
  }
}

void RunnerStatus::CalculateReaders() {
  CalculateWindows(reader_windows_, input_metrics_, [](MetricInfo& m, double v) { m.ReaderSpeedKB.store(v); });
}

void RunnerStatus::CalculateSenders() {
  CalculateWindows(sender_windows_, output_metrics_, [](MetricInfo& m, double v) { m.SenderSpeedKB.store(v); });
}

void RunnerStatus::Calculate() {
  CalculateSenders();
  CalculateReaders();
}

RunnerStatus& DefaultStatus() {
  // Never deleted, so no destructor joins the task at exit.
  static RunnerStatus* status = new RunnerStatus();  // lives for the whole process
  return *status;
}

void Start() { DefaultStatus().Start(); }
bool PublishInputStatus(runtime::InputStatus status) { return DefaultStatus().PublishInputStatus(std::move(status)); }
bool PublishOutputStatus(runtime::OutputStatus status) { return DefaultStatus().PublishOutputStatus(std::move(status)); }
MetricCache& GetInputMetrics() { return DefaultStatus().GetInputMetrics(); }
MetricCache& GetOutputMetrics() { return DefaultStatus().GetOutputMetrics(); }

}  // namespace ferrow::monitor::status
