#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ctrl/control_client.h"
#include "ctrl/ctrl.h"
#include "log/log.h"
#include "utils/number_file.h"

namespace ferrow::ctrl {
namespace {

using Clock = std::chrono::steady_clock;

void removePidFile(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) log::CWarnf("remove pid file failed");
}

// SIGKILL for a process that ignored every stop request. Returns after the
// process ended or `killWait` passed.
void forceStop(int64_t pid, const StopSettings& settings) {
  log::CWarnf("Ferrow daemon not stopped after 5min, try force stop...");
  // Only a process that is still a live ferrow is killed: the pid may have
  // ended since the last look and been reused by another program.
  if (CheckPidValid(pid).ok()) {
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) log::CErrorf("force kill failed");
    int status = 0;
    pid_t waited;
    do {
      waited = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != static_cast<pid_t>(pid)) {
      log::CErrorf("wait force kill failed");
      // Not our child: its end cannot be waited for, only observed.
      const auto deadline = Clock::now() + settings.killWait;
      while (CheckPidValid(pid).ok() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  if (CheckPidValid(pid).ok()) log::CErrorf("Ferrow always running, force kill failed.");
  log::CInfof("Ferrow exit.");
}

}  // namespace

StopOutcome execLocalStop(const configurations::FerrowConfig& /*config*/, const StopSettings& settings) {
  const auto& p = Process();
  const std::string runtime = p.runtimeDir.empty() ? RuntimeDirOf(p.execPath) : p.runtimeDir;
  // Every request below is bounded by the time left before the forced stop
  // of the process it waits for, so a hung endpoint cannot push the forced
  // stop back by its request time-outs.
  const auto begin = Clock::now();
  ControlClientSettings client;
  client.deadline = begin + settings.forceAfter;
  callStopAPI(runtime + "/ferrowDaemon.port", "", client);
  callStopAPI(runtime + "/transporter.port", "", client);

  struct PidFile {
    std::string path;
    bool transporter;
  };
  const PidFile files[] = {{runtime + "/ferrow.pid", false}, {runtime + "/transporter.pid", true}};
  bool first = true;
  for (const auto& file : files) {
    // The daemon's time runs from the start of the procedure.
    const auto start = first ? begin : Clock::now();
    first = false;
    client.deadline = start + settings.forceAfter;
    auto lastReport = start;
    const int64_t pid = readPort(file.path);
    if (pid > 1) log::CInfof("stopping pid: {}", pid);

    int confirmations = 0;
    bool notFound = false;
    while (confirmations < 3) {
      if (pid < 1) {
        log::CWarnf("ferrow pid not found");
        notFound = true;
        break;
      }
      if (!StopProcess(pid, client)) log::CErrorf("stop local process failed: pid: {}", pid);
      const auto now = Clock::now();
      if (now - lastReport > settings.reportEvery) {
        log::CInfof("stopping pid: {}", pid);
        lastReport = now;
      }
      if (now - start > settings.forceAfter) {
        forceStop(pid, settings);
        return StopOutcome::ForceKilled;
      }
      const bool alive = CheckPidValid(pid).ok();
      bool answering = false;
      if (file.transporter) {
        const int64_t port = readPort(runtime + "/transporter.port");
        if (port > 1) answering = checkLocalLiveness(port, client);
      }
      if (!alive && !answering) {
        std::this_thread::sleep_for(settings.goneWait);
        removePidFile(file.path);
        ++confirmations;
      }
      std::this_thread::sleep_for(settings.pollEvery);
    }
    if (!notFound) log::CInfof("{} stopped.", pid);
  }
  return StopOutcome::Stopped;
}

int runStop(const StopSettings& settings) {
  const auto& p = Process();
  if (!p.config) return reportNoConfig();
  log::CInfof("stopping local ferrow... ");
  return execLocalStop(*p.config, settings) == StopOutcome::ForceKilled ? 1 : 0;
}

}  // namespace ferrow::ctrl
