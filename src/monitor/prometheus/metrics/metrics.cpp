#include "monitor/prometheus/metrics/metrics.h"

#include <chrono>
#include <mutex>

#include "monitor/prometheus/metrics/host.h"

namespace ferrow::monitor::prometheus::metrics {

namespace prom = utils::prometheus;

namespace {

std::mutex ns_mu;
std::string& NsRef() {
  static std::string ns;
  return ns;
}

prom::Opts O(const char* name, const char* help) { return prom::Opts{NameSpace(), "", name, help}; }

}  // namespace

void SetNameSpace(std::string ns) {
  std::lock_guard lock(ns_mu);
  NsRef() = std::move(ns);
}

std::string NameSpace() {
  std::lock_guard lock(ns_mu);
  return NsRef();
}

Metric CPUUsage() {
  auto usage = std::make_shared<prom::Gauge>(O("cpu_usage", "cpu usage"));
  auto load = std::make_shared<prom::GaugeVec>(O("cpu_load_average", "cpu load average"),
                                               std::vector<std::string>{"loadDuration"});
  struct Last {
    double cpu;
    std::chrono::steady_clock::time_point at;
  };
  auto last = std::make_shared<Last>(Last{ProcessCpuSeconds(), std::chrono::steady_clock::now()});
  Metric m;
  m.Collectors = {usage, load};
  m.UpdateFn = [usage, load, last] {
    const double cpu = ProcessCpuSeconds();
    const auto now = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(now - last->at).count();
    if (wall > 0) usage->Set((cpu - last->cpu) / wall * 100);
    *last = Last{cpu, now};
    if (auto l = ReadLoadAverage()) {
      load->WithLabelValues({"load1"})->Set(l->load1);
      load->WithLabelValues({"load5"})->Set(l->load5);
      load->WithLabelValues({"load15"})->Set(l->load15);
    }
  };
  return m;
}

Metric MemUsage() {
  auto used = std::make_shared<prom::Gauge>(O("mem_used_percent", "mem used percent"));
  auto available = std::make_shared<prom::Gauge>(O("mem_available", "mem available"));
  Metric m;
  m.Collectors = {used, available};
  m.UpdateFn = [used, available] {
    if (auto mem = ReadMemory()) {
      used->Set(mem->UsedPercent());
      available->Set(mem->available);
    }
  };
  return m;
}

Metric DiskUsage() {
  auto used = std::make_shared<prom::GaugeVec>(O("disk_used_percent", "disk used percent"),
                                               std::vector<std::string>{"device"});
  auto free = std::make_shared<prom::GaugeVec>(O("disk_free", "disk free"), std::vector<std::string>{"device"});
  Metric m;
  m.Collectors = {used, free};
  m.UpdateFn = [used, free] {
    for (const auto& mount : ReadMounts()) {
      auto u = ReadDiskUsage(mount.mount_point);
      if (!u) continue;
      used->WithLabelValues({mount.device})->Set(u->used_percent);
      free->WithLabelValues({mount.device})->Set(u->free);
    }
  };
  return m;
}

Metric FerrowReadBytes(status::RunnerStatus& st) {
  const std::vector<std::string> name{"name"};
  auto read_bytes = std::make_shared<prom::GaugeVec>(O("read_bytes", "read bytes"), name);
  auto total_bytes = std::make_shared<prom::GaugeVec>(O("total_bytes", "total bytes"), name);
  auto read_speed = std::make_shared<prom::GaugeVec>(O("read_speed", "read speed"), name);
  auto send_speed = std::make_shared<prom::GaugeVec>(O("send_speed", "send speed"), name);
  Metric m;
  m.Collectors = {read_bytes, total_bytes, read_speed, send_speed};
  m.UpdateFn = [read_bytes, total_bytes, read_speed, send_speed, &st] {
    auto& in = st.GetInputMetrics();
    for (const auto& key : in.Keys()) {
      auto info = in.Peek(key);
      if (!info) continue;
      read_bytes->WithLabelValues({key})->Set(static_cast<double>((*info)->HasReadSize.load()));
      total_bytes->WithLabelValues({key})->Set(static_cast<double>((*info)->Size.load()));
      read_speed->WithLabelValues({key})->Set((*info)->ReaderSpeedKB.load());
    }
    auto& out = st.GetOutputMetrics();
    for (const auto& key : out.Keys()) {
      auto info = out.Peek(key);
      if (!info) continue;
      send_speed->WithLabelValues({key})->Set((*info)->SenderSpeedKB.load());
    }
  };
  return m;
}

}  // namespace ferrow::monitor::prometheus::metrics
