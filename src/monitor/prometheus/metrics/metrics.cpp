/*
 * Builds the monitor's gauges together with the closures that refresh them. Each maker shares its
 * gauges between Collectors and UpdateFn, so what a refresh sets is what the registered collectors
 * hold. State carried from one refresh to the next, such as the last CPU sample or the StillKeys
 * records, lives in shared pointers captured by the closure. The namespace is read while a maker
 * builds its gauges, so a later SetNameSpace does not rename them.
 */
#include "monitor/prometheus/metrics/metrics.h"

#include <chrono>
#include <map>
#include <mutex>

#include "monitor/prometheus/metrics/host.h"

namespace ferrow::monitor::prometheus::metrics {

namespace prom = utils::prometheus;

namespace {

std::mutex ns_mu;
// A function-local static is built on first use, so it does not depend on the initialization order
// of other globals. Callers must hold ns_mu.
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
  // The baseline is taken when the metric is made, so the first refresh already has an interval to
  // measure.
  auto last = std::make_shared<Last>(Last{ProcessCpuSeconds(), std::chrono::steady_clock::now()});
  Metric m;
  m.Collectors = {usage, load};
  m.UpdateFn = [usage, load, last] {
    const double cpu = ProcessCpuSeconds();
    const auto now = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(now - last->at).count();
    // 0.5 CPU seconds over 5 wall seconds gives 10. Several busy threads can push it past 100: 8
    // CPU seconds over 5 give 160. With no time elapsed the division is skipped and the gauge
    // keeps its value.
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
    // When memory cannot be read, both gauges keep their previous values.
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
      // The device is the only label, so mounts with the same device name share a series and the
      // last one read sets its value.
      used->WithLabelValues({mount.device})->Set(u->used_percent);
      free->WithLabelValues({mount.device})->Set(u->free);
    }
  };
  return m;
}

namespace {

// When each key's figures last changed, to find the keys that stand still.
class StillKeys {
 public:
  using Clock = std::chrono::steady_clock;
  using Figures = std::vector<double>;

  explicit StillKeys(Clock::duration stale_after) : stale_after_(stale_after) {}

  // Notes the key's figures; false while its series stay removed (figures
  // unchanged since they were removed).
  bool Seen(const std::string& key, Figures figures, Clock::time_point now) {
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      keys_.emplace(key, Entry{std::move(figures), now, false, true});
      return true;
    }
    Entry& e = it->second;
    // Set even for a key whose series are removed: while the key is listed its old figures must be
    // remembered, or the next refresh would take it for a new key.
    e.present = true;
    // One differing figure is enough to restart the stale period and to let removed series return.
    if (e.figures != figures) {
      e.figures = std::move(figures);
      e.changed = now;
      e.removed = false;
    }
    return !e.removed;
  }

  // Keys whose figures stood still for stale_after and whose series are still
  // there; forgets keys that are removed and no longer listed. Call after the
  // Seen calls of one refresh.
  std::vector<std::string> Stale(Clock::time_point now) {
    std::vector<std::string> out;
    for (auto it = keys_.begin(); it != keys_.end();) {
      Entry& e = it->second;
      // The removed flag makes a key come back once per standstill. With a limit of 60 minutes and
      // a last change at minute 10, the first refresh at or after minute 70 returns it.
      if (!e.removed && now - e.changed >= stale_after_) {
        e.removed = true;
        out.push_back(it->first);
      }
      // A key that is no longer listed stays until its stale period has passed too; it is then
      // returned and erased in the same pass, as `out` already holds a copy of its name.
      if (e.removed && !e.present) {
        it = keys_.erase(it);
        continue;
      }
      // Cleared for the next refresh, where Seen sets it again for the keys still listed.
      e.present = false;
      ++it;
    }
    return out;
  }

 private:
  struct Entry {
    Figures figures;
    Clock::time_point changed;
    bool removed;
    bool present;
  };
  Clock::duration stale_after_;
  std::map<std::string, Entry> keys_;
};

}  // namespace

// The closure keeps a reference to `st`, so the status must outlive the returned metric's
// UpdateFn.
Metric FerrowReadBytes(status::RunnerStatus& st, std::chrono::steady_clock::duration stale_after) {
  const std::vector<std::string> name{"name"};
  auto read_bytes = std::make_shared<prom::GaugeVec>(O("read_bytes", "read bytes"), name);
  auto total_bytes = std::make_shared<prom::GaugeVec>(O("total_bytes", "total bytes"), name);
  auto read_speed = std::make_shared<prom::GaugeVec>(O("read_speed", "read speed"), name);
  auto send_speed = std::make_shared<prom::GaugeVec>(O("send_speed", "send speed"), name);
  // Refreshes run one at a time (the monitor's refresh lock).
  auto inputs = std::make_shared<StillKeys>(stale_after);
  // Inputs and outputs are tracked apart because the same key may occur in both, with three
  // figures on one side and one on the other.
  auto outputs = std::make_shared<StillKeys>(stale_after);
  Metric m;
  m.Collectors = {read_bytes, total_bytes, read_speed, send_speed};
  m.UpdateFn = [read_bytes, total_bytes, read_speed, send_speed, inputs, outputs, &st] {
    const auto now = std::chrono::steady_clock::now();
    auto& in = st.GetInputMetrics();
    for (const auto& key : in.Keys()) {
      auto info = in.Peek(key);
      // A listed key may have no entry by the time it is looked up; it then counts as not present
      // in this refresh.
      if (!info) continue;
      const double read = static_cast<double>((*info)->HasReadSize.load());
      const double total = static_cast<double>((*info)->Size.load());
      const double speed = (*info)->ReaderSpeedKB.load();
      // Must come before the gauges are touched, as setting them would bring back series that
      // Stale had removed.
      if (!inputs->Seen(key, {read, total, speed}, now)) continue;
      read_bytes->WithLabelValues({key})->Set(read);
      total_bytes->WithLabelValues({key})->Set(total);
      read_speed->WithLabelValues({key})->Set(speed);
    }
    // Runs after the loop, once all listed keys are marked present. The three series of a key
    // share one record, so they are removed together, and a change in read, total or speed keeps
    // all three.
    for (const auto& key : inputs->Stale(now)) {
      for (auto* vec : {read_bytes.get(), total_bytes.get(), read_speed.get()}) vec->Delete({key});
    }
    auto& out = st.GetOutputMetrics();
    for (const auto& key : out.Keys()) {
      auto info = out.Peek(key);
      if (!info) continue;
      const double speed = (*info)->SenderSpeedKB.load();
      if (!outputs->Seen(key, {speed}, now)) continue;
      send_speed->WithLabelValues({key})->Set(speed);
    }
    for (const auto& key : outputs->Stale(now)) send_speed->Delete({key});
  };
  return m;
}

}  // namespace ferrow::monitor::prometheus::metrics
