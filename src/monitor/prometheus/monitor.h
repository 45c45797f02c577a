#pragma once
// The Prometheus monitor: host figures and the throughput figures in a registry
// of its own, refreshed on a timer, served by an optional pull server and pushed
// to an optional push gateway. Configured by the `monitor` section.
//
//   auto monitor = prometheus::StartAndRun(cfg.monitor);  // null when absent or disabled
//
// start: namespace for the metric makers; the process metrics unless
// disable_default_go_collector; the makers CPUUsage, MemUsage, DiskUsage,
// FerrowReadBytes in that order; the refresh task (every calc_duration s, 5 when
// 0); the pull server on server.port (8002 when 0) when server.enabled, serving
// GET /metrics on all interfaces.
// run: with push_gateway and job_name set, one grouped POST when labels are set
// (a failure ends pushing for good), then a PUT every duration s (5 when 0).
// Basic authentication only when both username and password are set.
//
// The tasks run until the Monitor is stopped or destroyed.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "configurations/records.h"
#include "monitor/prometheus/metrics/metrics.h"
#include "monitor/status/status.h"
#include "sync/cancel_token.h"
#include "utils/prometheus/registry.h"

namespace httplib {
class Server;
}

namespace ferrow::monitor::prometheus {

using Config = configurations::MonitorConfig;

inline constexpr int64_t kDefaultServerPort = 8002;

// Settings that tests shorten; unset intervals come from the configuration.
struct Options {
  std::optional<std::chrono::steady_clock::duration> push_interval;
  std::optional<std::chrono::steady_clock::duration> calc_interval;
  std::chrono::milliseconds push_timeout{30000};
  std::string listen_host = "0.0.0.0";
  status::RunnerStatus* status = nullptr;  // the process-wide status when null
  // Throughput series of a key whose figures stood still this long are removed.
  std::chrono::steady_clock::duration stale_after = std::chrono::hours(1);
};

class Monitor {
 public:
  Monitor(Config cfg, Options opts);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Ends the refresh, push and pull-server tasks. Safe to call twice.
  void Stop();

  utils::prometheus::Registry& registry() { return registry_; }
  // Calls every metric's UpdateFn in creation order.
  void Refresh();
  // Port the pull server listens on; 0 when it does not.
  int64_t ServerPort() const { return server_port_.load(); }
  // Pushes made by the push task so far (both kinds, successful or not).
  int64_t PushAttempts() const { return push_attempts_.load(); }

 private:
  friend std::unique_ptr<Monitor> StartAndRun(const std::optional<Config>&, Options);
  void start();
  void run();
  void startServer(int64_t port);
  void pushLoop();

  Config cfg_;
  Options opts_;
  utils::prometheus::Registry registry_;
  std::vector<metrics::Metric> metrics_objects_;
  std::mutex refresh_mu_;
  sync::CancelToken stop_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<int64_t> server_port_{0};
  std::atomic<bool> server_done_{false};
  std::atomic<int64_t> push_attempts_{0};
  std::vector<std::thread> threads_;
};

// Entry point: null (nothing started) when `cfg` is absent or disabled.
std::unique_ptr<Monitor> StartAndRun(const std::optional<Config>& cfg, Options opts = {});

}  // namespace ferrow::monitor::prometheus
