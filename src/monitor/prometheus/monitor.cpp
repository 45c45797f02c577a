/*
 * Runs the monitor's background tasks around one registry. StartAndRun calls start, which
 * registers the collectors and launches the refresh task and the optional pull server, and then
 * run, which launches the push task. Refreshes write the gauges, while the server and the pusher
 * read them through the registry. The tasks work on the Monitor's own members, so Stop has to end
 * and join them before the object goes away.
 */
#include "monitor/prometheus/monitor.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <httplib.h>

#include "log/log.h"
#include "monitor/prometheus/push.h"
#include "sync/ticker.h"
#include "utils/prometheus/process_collector.h"

namespace ferrow::monitor::prometheus {

namespace prom = utils::prometheus;

namespace {

// Zero and negative settings both become 5 seconds.
std::chrono::steady_clock::duration Seconds(int64_t s) { return std::chrono::seconds(s > 0 ? s : 5); }

}  // namespace

Monitor::Monitor(Config cfg, Options opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {
  if (!opts_.status) opts_.status = &status::DefaultStatus();
}

// Destroying a std::thread that is still joinable terminates the process, so the tasks are joined
// first.
Monitor::~Monitor() { Stop(); }

void Monitor::Stop() {
  stop_.Cancel();
  // A stop that comes before the server started listening does nothing:
  // repeat it until the server task ended.
  while (server_ && !server_done_.load()) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // With the list empty and server_done_ set, a second Stop finds nothing left to wait for.
  threads_.clear();
  server_port_.store(0);
}

void Monitor::Refresh() {
  std::lock_guard lock(refresh_mu_);  // the refresh task and direct callers take turns
  for (const auto& m : metrics_objects_) {
    if (m.UpdateFn) m.UpdateFn();
  }
}

void Monitor::start() {
  // Has to precede the makers, which read the namespace while building their gauges.
  if (!cfg_.namespace_.empty()) metrics::SetNameSpace(cfg_.namespace_);
  if (!cfg_.disable_default_go_collector) (void)registry_.Register(std::make_shared<prom::ProcessCollector>());
  // The list is filled before the refresh thread starts, which is why adding to it takes no lock.
  // The stored copies share their gauges with the registry.
  for (auto& m : {metrics::CPUUsage(), metrics::MemUsage(), metrics::DiskUsage(),
                  metrics::FerrowReadBytes(*opts_.status, opts_.stale_after)}) {
    metrics_objects_.push_back(m);
    for (const auto& c : m.Collectors) (void)registry_.Register(c);
  }

  const auto calc = opts_.calc_interval.value_or(Seconds(cfg_.calc_duration));
  threads_.emplace_back([this, calc] {
    pthread_setname_np(pthread_self(), "monitor-refresh");
    sync::Ticker ticker(calc);
    while (stop_.SleepUntil(ticker.next())) {
      Refresh();
      ticker.Advance();
    }
  });

  if (cfg_.server.enabled) startServer(cfg_.server.port != 0 ? cfg_.server.port : kDefaultServerPort);
}

void Monitor::startServer(int64_t port) {
  server_ = std::make_unique<httplib::Server>();
  // Address reuse only: a port another process listens on must fail here.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry_.Expose(), std::string(prom::kTextContentType));
  });
  // Cleared so that an old error is not reported. A port such as 70000 never reaches the bind
  // call, errno stays 0 and the message says "invalid port".
  errno = 0;
  if (port <= 0 || port > 65535 || !server_->bind_to_port(opts_.listen_host, static_cast<int>(port))) {
    const int err = errno;
    log::Infof("Metrics server start failed: {}",
               fmt::format("listen tcp :{}: bind: {}", port, err ? std::strerror(err) : "invalid port"));
    // Stop loops for as long as server_ is set and server_done_ is false. No server task will run
    // here to set the flag, so keeping the object would make Stop hang.
    server_.reset();
    return;
  }
  // Binding is done on the caller's thread, so a failure is logged and the port is known before
  // StartAndRun returns; the thread below only serves.
  server_port_.store(port);
  threads_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "monitor-server");
    server_->listen_after_bind();
    server_done_.store(true);
  });
}

void Monitor::run() {
  // Returning here skips pushing alone; the refresh task and the pull server are already running.
  if (cfg_.push_gateway.empty()) {
    log::Errorf("[monitor] push_gateway can not be empty");
    return;
  }
  if (cfg_.job_name.empty()) {
    log::Errorf("[monitor] job_name can not be empty");
    return;
  }
  log::Infof("run push sender metrics, gw[{}] jobname[{}]\n", cfg_.push_gateway, cfg_.job_name);
  threads_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "monitor-push");
    pushLoop();
  });
}

void Monitor::pushLoop() {
  Pusher pusher(cfg_.push_gateway, cfg_.job_name, [this] { return registry_.Gather(); });
  pusher.Timeout(opts_.push_timeout).CancelOn(stop_);
  if (!cfg_.username.empty() && !cfg_.password.empty()) pusher.BasicAuth(cfg_.username, cfg_.password);
  if (!cfg_.labels.empty()) {
    for (const auto& [name, value] : cfg_.labels) pusher.Grouping(name, value);
    // Counted before sending, so failed attempts are included.
    ++push_attempts_;
    if (auto st = pusher.Add(); !st) {
      log::Errorf("adding Group to Pusher Error: {}", st.error());
      return;
    }
  }
  sync::Ticker ticker(opts_.push_interval.value_or(Seconds(cfg_.duration)));
  while (stop_.SleepUntil(ticker.next())) {
    ++push_attempts_;
    // Unlike a failed Add, a failed Push is only logged and the next tick tries again. Once a stop
    // was requested, the error is not logged.
    if (auto st = pusher.Push(); !st && !stop_.Cancelled()) log::Errorf("push to gateway failed: {}", st.error());
    ticker.Advance();
  }
}

std::unique_ptr<Monitor> StartAndRun(const std::optional<Config>& cfg, Options opts) {
  if (!cfg || cfg->disable) return nullptr;
  auto m = std::unique_ptr<Monitor>(new Monitor(*cfg, std::move(opts)));
  m->start();
  m->run();
  return m;
}

}  // namespace ferrow::monitor::prometheus
