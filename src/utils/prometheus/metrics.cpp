/*
 * Holds the pipeline's gauges and per-app counters in one process-wide object and offers plain
 * functions to update, read and serve them. A counter update finds its value through a cache owned
 * by the calling thread and adds to it, whether or not the collectors are registered yet.
 * Registration only makes them appear in the text output, which merges this registry with the one
 * for process metrics.
 */
#include "utils/prometheus/metrics.h"

#include <memory>
#include <utility>
#include <vector>

#include "utils/prometheus/process_collector.h"

namespace ferrow::utils::prometheus {

namespace {

// The empty subsystem is skipped when the parts are joined, so "cpu_usage" becomes
// "ferrow2_cpu_usage".
Opts PipelineOpts(const char* name, const char* help) { return Opts{std::string(kPipelineNamespace), "", name, help}; }

// Made at program load, never destroyed: the update functions may run on any
// thread until the very end of the process.
struct Pipeline {
  Registry registry;
  std::shared_ptr<Gauge> cpu_usage = std::make_shared<Gauge>(PipelineOpts("cpu_usage", "cpu usage"));
  std::shared_ptr<Gauge> mem_usage = std::make_shared<Gauge>(PipelineOpts("mem_usage", "mem usage"));
  std::shared_ptr<CounterVec> send_data_count = std::make_shared<CounterVec>(
      PipelineOpts("send_data_count", "send data count"), std::vector<std::string>{"appid"});
  std::shared_ptr<CounterVec> send_data_failed_count = std::make_shared<CounterVec>(
      PipelineOpts("send_data_failed_count", "send data failed count"), std::vector<std::string>{"appid"});
  std::shared_ptr<CounterVec> invalid_utf8_lines = std::make_shared<CounterVec>(
      PipelineOpts("invalid_utf8_lines_total", "lines delivered with invalid utf8 replaced"), std::vector<std::string>{"appid"});
  std::shared_ptr<Gauge> send_data_delay = std::make_shared<Gauge>(PipelineOpts("send_data_delay", "send data delay"));
  std::shared_ptr<Gauge> read_bytes = std::make_shared<Gauge>(PipelineOpts("read_bytes", "read bytes"));
  std::shared_ptr<Gauge> write_bytes = std::make_shared<Gauge>(PipelineOpts("write_bytes", "write bytes"));
  std::shared_ptr<Gauge> parser_data_time_use =
      std::make_shared<Gauge>(PipelineOpts("parser_data_time_use", "parser data time use"));
  std::shared_ptr<GaugeVec> disk_partitions_usage = std::make_shared<GaugeVec>(
      PipelineOpts("disk_partitions_usage", "instance host disk usage"), std::vector<std::string>{});
};

Pipeline& P() {
  // The first call builds the object; threads arriving meanwhile wait for that same one, as with
  // any function-local static.
  static Pipeline* p = new Pipeline();
  return *p;
}

// Per-thread cache of app id -> counter child. Children never move or die, so
// the cached pointers stay valid; a thread that meets unusually many app ids
// falls back to the shared lookup for the rest.
CounterValue* Child(CounterVec& vec, std::vector<std::pair<std::string, CounterValue*>>& cache,
                    std::string_view appid) {
  // The key is the app id alone, so one cache must serve one vector only. That is why each update
  // function below has a cache of its own.
  for (const auto& [id, child] : cache) {
    if (id == appid) return child;
  }
  CounterValue* child = vec.WithLabelValues({appid});
  // The id is copied because the view may not outlive the call. The limit bounds both the memory
  // and this linear search, and a null child is not stored, so the next call looks it up again.
  if (child && cache.size() < 256) cache.emplace_back(std::string(appid), child);
  return child;
}

}  // namespace

Status InitPrometheusMetrics() {
  auto& p = P();
  std::vector<std::shared_ptr<Collector>> all{p.cpu_usage,       p.mem_usage,  p.send_data_count,
                                              p.send_data_failed_count, p.invalid_utf8_lines,
                                              p.send_data_delay,
                                              p.read_bytes,      p.write_bytes, p.parser_data_time_use,
                                              p.disk_partitions_usage};
  for (auto& c : all) {
    // Stops at the first collector refused and leaves those before it registered. On a second call
    // that is cpu_usage, whose name is already taken.
    if (auto st = p.registry.Register(c); !st) return st;
  }
  return OkStatus();
}

void AddSendDataCount(std::string_view appid, int64_t count) {
  thread_local std::vector<std::pair<std::string, CounterValue*>> cache;
  // A zero or negative count leaves the value alone, since CounterValue::Add drops it.
  if (auto* c = Child(*P().send_data_count, cache, appid)) c->Add(static_cast<double>(count));
}

void AddSendDataFailedDataTime(std::string_view appid) {
  thread_local std::vector<std::pair<std::string, CounterValue*>> cache;
  if (auto* c = Child(*P().send_data_failed_count, cache, appid)) c->Inc();
}

void AddInvalidUtf8Count(std::string_view appid) {
  thread_local std::vector<std::pair<std::string, CounterValue*>> cache;
  if (auto* c = Child(*P().invalid_utf8_lines, cache, appid)) c->Inc();
}

// Overwrites the previous value instead of summing, in nanoseconds: 1.5 ms is stored as 1500000.
void SetSendDataDelay(std::chrono::nanoseconds took) { P().send_data_delay->Set(static_cast<double>(took.count())); }

void SetParsMessageTime(std::chrono::steady_clock::time_point start) {
  const auto took = std::chrono::steady_clock::now() - start;
  P().parser_data_time_use->Set(
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
}

Registry& PipelineRegistry() { return P().registry; }

// The pipeline registry is listed first, so its family would be the one kept if both registries
// had the same name.
std::string PipelineExposition() { return RenderText(GatherAll({&P().registry, &DefaultRegistry()})); }

double SendDataCount(std::string_view appid) {
  const auto* c = P().send_data_count->Find({appid});
  // Null means there is no counter for this id, which reads as 0 just like a counter that never
  // rose.
  return c ? c->Value() : 0;
}

double SendDataFailedCount(std::string_view appid) {
  const auto* c = P().send_data_failed_count->Find({appid});
  return c ? c->Value() : 0;
}

double InvalidUtf8Count(std::string_view appid) {
  const auto* c = P().invalid_utf8_lines->Find({appid});
  return c ? c->Value() : 0;
}

}  // namespace ferrow::utils::prometheus
