#pragma once
// The throughput status: turns reader and sender progress (runtime::InputStatus,
// runtime::OutputStatus, fed by the event-bus listeners of listeners.h) into
// per-key figures that the Prometheus monitor reads.
//
// One status task takes statuses from a queue (a publisher waits only while
// it is full; statuses that keep coming are taken in batches, see
// sync/gather.h) and keeps, per key, a window (bytes since the
// last calculation, first and last status time) and a MetricInfo. Every
// calc_interval (5 s) the calculation turns each window into a speed:
//
//   speed = bytes of the window / (time of its last status - time of the
//           last status of the previous window)
//
// so statuses at 0 s (1000 B), 2 s (3000 B) and 4 s (4000 B) give 2000 B/s. A
// window whose span is 0 keeps the previous speed and its bytes are dropped.
// Each of the four caches (reader windows, sender windows, input figures,
// output figures) keeps the 100 most recently used keys; a dropped key starts
// again from zero when it comes back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "core/runtime/status.h"
#include "monitor/status/lru.h"
#include "sync/cancel_token.h"
#include "sync/chan.h"

namespace ferrow::monitor::status {

// Per-key figures. Every field is atomic: the status task and the calculation
// write them while the metrics refresh reads them; no consistency between
// fields is promised.
struct MetricInfo {
  std::atomic<double> ReaderSpeedKB{0};  // bytes per second (not kilobytes)
  std::atomic<double> SenderSpeedKB{0};  // bytes per second (not kilobytes)
  std::atomic<int64_t> Size{0};          // last reported total size
  std::atomic<int64_t> HasReadSize{0};   // last reported read position
  std::atomic<int64_t> HasSendSize{0};   // bytes of delivered batches
  std::atomic<int64_t> HasFailedSendSize{0};  // bytes of failed batches
};

// Bytes reported since the last calculation and the span they cover
// (wall-clock nanoseconds since the epoch).
struct Window {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> startTime{0};
  std::atomic<int64_t> endTime{0};
};

using MetricCache = LruCache<std::string, std::shared_ptr<MetricInfo>>;
using WindowCache = LruCache<std::string, std::shared_ptr<Window>>;

struct Settings {
  std::chrono::steady_clock::duration calc_interval = std::chrono::seconds(5);
  size_t cache_size = 100;
  // While statuses keep coming they are taken this often, not one by one.
  std::chrono::nanoseconds gather = std::chrono::milliseconds(100);
};

class RunnerStatus {
 public:
  static constexpr size_t kQueueCapacity = 1024;

  explicit RunnerStatus(Settings settings = {});
  ~RunnerStatus();  // stops the task
  RunnerStatus(const RunnerStatus&) = delete;
  RunnerStatus& operator=(const RunnerStatus&) = delete;

  // Starts the status task (which also runs the calculation every
  // calc_interval, the first one interval after the start). A second call
  // does nothing.
  void Start();
  // Ends the task; later publishers give up at once. Safe to call twice.
  void Stop();

  // Hand a status to the task (waiting while its queue is full). False when
  // the task is stopped (or stops while waiting).
  bool PublishInputStatus(runtime::InputStatus status);
  bool PublishOutputStatus(runtime::OutputStatus status);

  MetricCache& GetInputMetrics() { return input_metrics_; }
  MetricCache& GetOutputMetrics() { return output_metrics_; }

  // One calculation of every reader and sender speed, now.
  void Calculate();

 private:
  using Status = std::variant<runtime::InputStatus, runtime::OutputStatus>;

  void Run();
  void Apply(const runtime::InputStatus& s);
  void Apply(const runtime::OutputStatus& s);
  void CalculateReaders();
  void CalculateSenders();

  Settings settings_;
  sync::Chan<Status> chan_;
  sync::CancelToken stop_;
  WindowCache reader_windows_;
  WindowCache sender_windows_;
  MetricCache input_metrics_;
  MetricCache output_metrics_;
  std::atomic<bool> started_{false};
  std::thread task_;
};

// The process-wide status and shorthands for it.
RunnerStatus& DefaultStatus();
void Start();
bool PublishInputStatus(runtime::InputStatus status);
bool PublishOutputStatus(runtime::OutputStatus status);
MetricCache& GetInputMetrics();
MetricCache& GetOutputMetrics();

}  // namespace ferrow::monitor::status
