/*
 * Reads and narrows the calling thread's affinity mask and keeps the resulting count in one
 * atomic, which stays 0 until a limit has been applied.
 */
#include "utils/cpu.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace ferrow::utils {
namespace {

std::atomic<int> g_worker_threads{0};  // 0: not limited, use AvailableCpus()

}  // namespace

int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached when the mask cannot be read; hardware_concurrency may return 0 for unknown.
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

Status LimitCpus(int n) {
  if (n < 1) return Errorf("invalid cpu limit {}", n);
  cpu_set_t current;
  CPU_ZERO(&current);
  if (::sched_getaffinity(0, sizeof current, &current) != 0) {
    return Errorf("sched_getaffinity: {}", std::strerror(errno));
  }
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int kept = 0;
  // Keeps the lowest-numbered processors of the mask: from {2, 3, 6, 7} with n = 2 it keeps 2 and
  // 3.
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &limited);
      ++kept;
    }
  }
  if (kept == 0) return Errorf("no processor in the affinity mask");
  if (::sched_setaffinity(0, sizeof limited, &limited) != 0) {
    return Errorf("sched_setaffinity: {}", std::strerror(errno));
  }
  // Stores the processors found, which may be fewer than n: a limit of 8 on a mask of 4 stores 4.
  g_worker_threads.store(kept, std::memory_order_relaxed);
  return OkStatus();
}

int WorkerThreads() {
  const int limited = g_worker_threads.load(std::memory_order_relaxed);
  return limited > 0 ? limited : AvailableCpus();
}

}  // namespace ferrow::utils
