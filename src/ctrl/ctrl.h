#pragma once
// Process control: the process-wide values every sub-command and run mode
// shares, the loading step every command runs first, and the pid operations.
//
// The values of Process() are written only on the main thread, by the command
// that is running, before any other thread starts; afterwards they are read-only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "configurations/ferrow_config.h"
#include "ctrl/control_client.h"
#include "utils/result.h"

namespace ferrow::ctrl {

// The flags of `start`.
struct ProcessorFlag {
  std::string IsDaemon;    // --type/-t
  bool IsDryRun = false;   // --dry
  std::string Config;      // --config: a JSON text
  std::string ConfigFile;  // --configfile
};

struct ProcessValues {
  std::string execPath;                                 // absolute path of the running executable
  std::optional<configurations::FerrowConfig> config;   // absent when loading failed
  std::optional<Error> configError;                     // why config is absent
  std::string runtimeDir;                               // <exec dir>/runtime, set by start and restart
  std::string role;                                     // "d" daemon, "t" transporter, "" otherwise
  bool ackRequested = false;                            // --ack of start
  ProcessorFlag processorFlag;
};
ProcessValues& Process();

// <dir of the running executable>/runtime.
std::string RuntimeDirOf(const std::string& execPath);

// Creates `dir` and its missing parents (rwxr-xr-x); an existing folder is fine.
std::error_code makeDir(const std::string& dir);

// Sets execPath, loads ./conf/daemon.<ext> into config (absent on failure,
// logged as "read config from file failed,please check config file format: ..."),
// and applies cpu_limit through the processor affinity. A file that exists
// but cannot be loaded shows that message (with the file, the position and
// the problem) on the console as well.
void prepareCfgs();

// For a command that found no usable configuration: returns its exit status.
// A configuration that exists but could not be loaded was shown by
// prepareCfgs: status 1. None found: where it was looked for and
// "Configuration empty, exit." on the console (an error, or info when
// `asError` is false), status 0.
int reportNoConfig(bool asError = true);

// Applies a configured cpu_limit: when 0 < limit < processors of this process,
// keeps the first `limit` processors and logs "cpu limit set to: <n>".
// Returns true when a limit was applied.
bool applyCpuLimit(int64_t cpuLimit);

// OK when `pid` is a live process whose executable name contains "ferrow".
// Errors: "cannot find process<pid>" (also for an ended, unreaped process),
// "process is not ferrow", or the failure of the lookup or of the signal-0
// probe.
Status CheckPidValid(int64_t pid);

// Asks the process that owns `pid` by the runtime records (runtime/ferrow.pid:
// the daemon at the port in ferrowDaemon.port, else the configured daemon_port; runtime/transporter.pid: the
// transporter at the port in transporter.port) to stop through its control
// endpoint, three times; a pid named by neither record gets no request. Does
// not wait, and never signals the pid. `client` bounds the requests (the stop
// procedure passes its forced-stop deadline).
Status StopProcess(int64_t pid);
Status StopProcess(int64_t pid, const ControlClientSettings& client);

// Timing of the stop procedure; the defaults are the operator-facing values.
struct StopSettings {
  std::chrono::milliseconds reportEvery{30'000};   // repeat "stopping pid: N"
  std::chrono::milliseconds forceAfter{300'000};   // then SIGKILL and exit status 1
  std::chrono::milliseconds goneWait{1'000};       // sleep after each "gone" observation
  std::chrono::milliseconds pollEvery{100};        // sleep after every round
  std::chrono::milliseconds killWait{5'000};       // wait for a killed non-child to vanish
};

enum class StopOutcome { Stopped, ForceKilled };

// The stop procedure of `stop`, `restart` and the transporter's disk check:
// stop requests to both control endpoints, then for runtime/ferrow.pid and
// runtime/transporter.pid wait until the process was seen gone three times.
// The forced stop keeps its time: no request or liveness check outlasts it
// (the daemon's time counts from the start of the procedure).
// ForceKilled means the caller must end the process with exit status 1.
StopOutcome execLocalStop(const configurations::FerrowConfig& config, const StopSettings& settings = {});

// `stop` after prepareCfgs: returns the exit status.
int runStop(const StopSettings& settings = {});

}  // namespace ferrow::ctrl
