#pragma once
// The standard process_* series of this process, read from /proc at each
// gather: CPU seconds, open and maximum file descriptors, virtual and resident
// memory, the virtual memory limit, the start time and the thread count.

#include "utils/prometheus/registry.h"

namespace ferrow::utils::prometheus {

class ProcessCollector : public Collector {
 public:
  std::vector<std::string> Names() const override;
  void Collect(std::vector<MetricFamily>& out) const override;
};

// The registry of process-wide metrics (the process collector), shared by every
// endpoint that serves them.
Registry& DefaultRegistry();

}  // namespace ferrow::utils::prometheus
