#pragma once
// The offset export loops running in this process (offsetExportersRunning).
//
// Every tracker's EventBus loop holds an ExporterScope from its start until
// its final offset file is written. The runner's stop waits, before it closes
// the sources, until no loop is left: a condition wait that wakes as the last
// loop ends, not a poll.

#include <chrono>
#include <cstdint>
#include <optional>

namespace ferrow::offset {

int64_t OffsetExportersRunning();

// Waits until no export loop runs; false when `deadline` came first.
bool WaitExportersDone(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Counts one running export loop for its lifetime.
class ExporterScope {
 public:
  ExporterScope();
  ~ExporterScope();
  ExporterScope(const ExporterScope&) = delete;
  ExporterScope& operator=(const ExporterScope&) = delete;
};

}  // namespace ferrow::offset
