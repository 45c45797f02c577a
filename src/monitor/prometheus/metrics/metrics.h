#pragma once
// Metric makers of the monitor. Each returns a Metric: the collectors it owns
// and an UpdateFn that sets their values (called by the monitor's refresh task).
//
//   CPUUsage         cpu_usage (this process's CPU time since the previous
//                    refresh / wall-clock time since then * 100) and
//                    cpu_load_average{loadDuration="load1"|"load5"|"load15"}
//   MemUsage         mem_used_percent, mem_available (bytes)
//   DiskUsage        disk_used_percent{device}, disk_free{device} for every
//                    mounted file system (pseudo ones included), measured at
//                    its mount point; one that cannot be read is skipped
//   FerrowReadBytes  read_bytes, total_bytes, read_speed{name} from the input
//                    figures and send_speed{name} from the output figures of the
//                    throughput status
//
// Names get the prefix "<namespace>_" when SetNameSpace set one. The series of
// a key whose figures stood still for `stale_after` (an hour: a file no longer
// read, a key that left the status caches) are removed, so series of gone files
// do not pile up; they come back when the key's figures change.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/status/status.h"
#include "utils/prometheus/registry.h"

namespace ferrow::monitor::prometheus::metrics {

struct Metric {
  std::vector<std::shared_ptr<utils::prometheus::Collector>> Collectors;
  std::function<void()> UpdateFn;
};

// The namespace the makers below use (empty by default). Set on the main flow
// before the makers run.
void SetNameSpace(std::string ns);
std::string NameSpace();

Metric CPUUsage();
Metric MemUsage();
Metric DiskUsage();
Metric FerrowReadBytes(status::RunnerStatus& status = status::DefaultStatus(),
                       std::chrono::steady_clock::duration stale_after = std::chrono::hours(1));

}  // namespace ferrow::monitor::prometheus::metrics
