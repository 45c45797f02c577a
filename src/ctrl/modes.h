#pragma once
// The run modes `start` dispatches to, and the operations of the service
// processes they share. Each run mode returns (or ends the process with) the
// process's exit status.
//
// Runtime files, all in R = <executable dir>/runtime: ferrow.pid and
// ferrowDaemon.port (daemon), transporter.pid and transporter.port
// (transporter), daemon_server.port and cmd_server.port (acknowledgement
// listeners, ack.h), daemon.json (the configuration the daemon hands over),
// meta/ (offset files).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "configurations/ferrow_config.h"
#include "sync/chan.h"
#include "utils/result.h"

namespace ferrow::ctrl {

// `start` without --type: launch the daemon detached and wait for the start
// acknowledgement.
int RunCommandLine(bool dryRun);
// `start --type d|daemon`.
int RunDaemon();
// `start --type t|transport|transporter`.
int RunTransporter(const std::string& config, const std::string& configFile);

// The status of a daemon or transporter start. Empty: all fields empty.
struct startStauts {
  std::string Host;
  int64_t PID = 0;
  int64_t Port = 0;
  bool OK = false;  // its control endpoint answered
};

// Starts `ferrow args...` detached, its console output appended to
// <executable dir>/log/<outputName> (moved to <outputName>.1 beyond 1 MiB),
// never to this process's standard output: a caller whose output is a pipe
// (`ferrow start | cat`, `$(ferrow start)`) would otherwise wait for the
// service to end. `reportFd` (when not -1) becomes the child's report
// channel (utils::TakeReportFd).
Result<pid_t> startDetached(const std::vector<std::string>& args, const std::string& outputName, int reportFd = -1);
inline constexpr const char* kDaemonOutput = "daemon.out";
inline constexpr const char* kTransporterOutput = "transporter.out";

class Manager;

// --- start command
// Launches the daemon and puts its start status on `statusQueue`. Ends the
// process with status 0 when a live daemon already exists. With `ack` (the
// command's acknowledgement listener), a daemon that ends before the status
// was taken ends the listener's wait at once.
void runDaemonLocal(const configurations::FerrowConfig& config, sync::Chan<startStauts>& statusQueue,
                    Manager* ack = nullptr);

// --- daemon
// The pid of the live daemon recorded in R, or -1 (a stale pid file is removed).
int64_t isDaemonRunning();
// One supervisor check: starts a transporter unless a live one answers.
void startTransporter(bool first);
// Writes R/daemon.json and starts a transporter detached ("--ack" when first);
// after the start wait, its status.
startStauts runTransporterAndDetach(const configurations::FerrowConfig& config, bool first);
// The daemon's last step: stop requests to the recorded transporter.
void processStop();

// --- transporter
// The pid of a live transporter recorded in `runtimeDir`, or a value not
// greater than 1. A recorded transporter that does not answer is stopped (a
// live ferrow process with its pid is killed) and its pid record removed.
int64_t isTransporterRunning(const std::string& runtimeDir);
// Write the two number files; false (the failure logged) when they could not
// be written.
bool recordTransporterPid(const std::string& runtimeDir);
bool recordTransporterPort(const std::string& runtimeDir, int64_t port);
// The free-disk task: runs for the life of the process.
void freeDiskCheck(const configurations::FerrowConfig& config);

}  // namespace ferrow::ctrl
