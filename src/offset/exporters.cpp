/*
 * Keeps one process-wide count of export loops: ExporterScope raises and lowers it, and waiters
 * sleep until it is zero.
 */
#include "offset/exporters.h"

#include <condition_variable>
#include <mutex>

namespace ferrow::offset {
namespace {

struct Exporters {
  std::mutex mu;
  std::condition_variable done;
  int64_t running = 0;
};

Exporters& exporters() {
  static Exporters e;
  return e;
}

}  // namespace

int64_t OffsetExportersRunning() {
  auto& e = exporters();
  std::lock_guard lock(e.mu);
  return e.running;
}

bool WaitExportersDone(std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto& e = exporters();
  std::unique_lock lock(e.mu);
  auto none = [&] { return e.running == 0; };
  // Returns the condition's final value, so a zero count gives true even past the deadline.
  if (deadline) return e.done.wait_until(lock, *deadline, none);
  e.done.wait(lock, none);
  return true;
}

ExporterScope::ExporterScope() {
  auto& e = exporters();
  std::lock_guard lock(e.mu);
  ++e.running;
}

ExporterScope::~ExporterScope() {
  auto& e = exporters();
  std::lock_guard lock(e.mu);
  // With two loops, 2 to 1 stays silent and 1 to 0 wakes all waiters.
  if (--e.running == 0) e.done.notify_all();
}

}  // namespace ferrow::offset
