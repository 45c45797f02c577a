#pragma once
// Timing of the service processes (command, daemon, transporter, stop).
//
// The defaults are the operator-facing values. Tests shorten them through
// environment variables that only the test suites set; an operator never
// needs them. A value that is missing, not a whole number, or outside 10 ms
// to 1 h leaves the default in place. Every variable found is logged as a
// warning when a process starts (LogTestOverrides), so a stray one cannot
// change the service unnoticed. All values are milliseconds:
//
//   FERROW_TEST_SUPERVISE_MS        supervisor check period            30000
//   FERROW_TEST_DISK_CHECK_MS       free-disk check period             60000
//   FERROW_TEST_ACK_TIMEOUT_MS      start acknowledgement time-out     20000
//   FERROW_TEST_DAEMON_WAIT_MS      wait before reading the daemon port 3000
//   FERROW_TEST_DAEMON_RETRY_MS     pause between daemon port reads     1000
//   FERROW_TEST_TRANSPORTER_WAIT_MS wait after a transporter start      5000
//   FERROW_TEST_FORCE_STOP_MS       stop: SIGKILL after               300000
//   FERROW_TEST_STOP_REPORT_MS      stop: repeat "stopping pid"        30000
//   FERROW_TEST_STOP_GONE_MS        stop: wait per "gone" observation   1000
//   FERROW_TEST_PAUSE_MS            restart pause, daemon's last wait   1000
//   FERROW_TEST_OFFSET_EXPORT_MS    offset file export period           3000
//   FERROW_TEST_OFFSET_IDLE_MS      a file without ranges goes idle     5000

#include <chrono>

#include "ctrl/ctrl.h"
#include "offset/heapoffset/offsets_map.h"

namespace ferrow::ctrl {

struct ProcessSettings {
  std::chrono::milliseconds supervise{30'000};
  std::chrono::milliseconds diskCheck{60'000};
  std::chrono::milliseconds ackTimeout{20'000};
  std::chrono::milliseconds daemonPortWait{3'000};
  std::chrono::milliseconds daemonPortRetry{1'000};
  std::chrono::milliseconds transporterStartWait{5'000};
  std::chrono::milliseconds pause{1'000};
  // A new daemon waits this long for a transporter left by a gone daemon to
  // stop before it kills it.
  std::chrono::milliseconds orphanStopWait{10'000};
  // A transporter retries the pid and port records it could not write (a
  // full runtime/) this often.
  std::chrono::milliseconds recordRetry{1'000};
  // The transporter gives memory its allocator keeps free back this often.
  std::chrono::milliseconds memoryTrim{10'000};
  StopSettings stop;
};

// The defaults with the test overrides of the environment applied; read once.
const ProcessSettings& Timing();

// The offset tracker's settings with FERROW_TEST_OFFSET_EXPORT_MS and
// FERROW_TEST_OFFSET_IDLE_MS applied (registration of the "file" loader).
heapoffset::Settings OffsetSettings();

// Logs, at warning level, every FERROW_TEST_* variable of the list above that
// is set: the value in effect, or why it was refused. Called once the
// process's log file is known.
void LogTestOverrides();

}  // namespace ferrow::ctrl
