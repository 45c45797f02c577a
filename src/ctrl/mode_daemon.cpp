// The daemon: serves its control endpoints, starts the transporter and starts
// a new one whenever none answers.

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "configurations/ferrow_config.h"
#include "configurations/settings_store.h"
#include "ctrl/ack.h"
#include "ctrl/control_client.h"
#include "ctrl/control_server.h"
#include "ctrl/ctrl.h"
#include "ctrl/modes.h"
#include "ctrl/process_settings.h"
#include "ctrl/signals.h"
#include "ctrl/stop_signal.h"
#include "log/format.h"
#include "log/log.h"
#include "utils/number_file.h"
#include "utils/process.h"

namespace ferrow::ctrl {
namespace {

namespace fs = std::filesystem;

std::string runtimeDir() {
  const auto& p = Process();
  return p.runtimeDir.empty() ? RuntimeDirOf(p.execPath) : p.runtimeDir;
}
std::string execDir() { return fs::path(Process().execPath).parent_path().string(); }

// The daemon's record of the last transporter start whose status was OK;
// written by the supervisor, read by the main flow at the stop.
std::mutex g_lastMu;
std::optional<startStauts> g_lastStartStatus;

// The daemon's stop signal (null outside the daemon): waits of the supervisor
// end with it.
handlerContent* g_content = nullptr;

constexpr auto kOrphanPoll = std::chrono::milliseconds(50);

void waitOrStop(std::chrono::milliseconds d) {
  if (g_content != nullptr) {
    g_content->waitStopFor(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Collects ended children (transporters) and says how each ended: a
// transporter that crashed or exited on its own is otherwise only seen as
// "not running" by the next check.
void reapChildren() {
  for (const auto& child : utils::ReapChildren()) {
    const int st = child.status;
    const bool asked = (WIFEXITED(st) && WEXITSTATUS(st) == 0) ||
                       (WIFSIGNALED(st) && (WTERMSIG(st) == SIGTERM || WTERMSIG(st) == SIGKILL));
    if (asked) {
      log::Infof("child process pid[{}] ended: {}", child.pid, utils::DescribeEnd(st));
    } else {
      log::Warnf("child process pid[{}] ended: {}", child.pid, utils::DescribeEnd(st));
    }
  }
}

void supervise(handlerContent& content) {
  pthread_setname_np(pthread_self(), "supervisor");
  bool first = true;
  while (!content.stopped()) {
    reapChildren();
    startTransporter(first);
    first = false;
    content.waitStopFor(Timing().supervise);
  }
}

// Stops a transporter that no daemon supervises: a stop request to its
// control endpoint, a bounded wait, then SIGKILL. Its pid record goes with it.
void stopOrphanedTransporter(int64_t pid, const std::string& R) {
  log::Warnf("transporter pid[{}] was left by a daemon that is gone, stopping it", pid);
  if (auto st = StopProcess(pid); !st) log::Errorf("stop process failed, pid: {}", st.error());
  const sync::CancelToken never;
  const auto giveUp = std::chrono::steady_clock::now() + Timing().orphanStopWait;
  while (CheckPidValid(pid).ok() && std::chrono::steady_clock::now() < giveUp) never.SleepFor(kOrphanPoll);
  if (CheckPidValid(pid).ok()) {
    log::Warnf("transporter pid[{}] did not stop within {}, killing it", pid,
               log::FormatDuration(Timing().orphanStopWait));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    const auto killed = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (CheckPidValid(pid).ok() && std::chrono::steady_clock::now() < killed) never.SleepFor(kOrphanPoll);
  }
  const std::string pidFile = R + "/transporter.pid";
  if (readPort(pidFile) == pid && std::remove(pidFile.c_str()) == 0) {
    log::Infof("remove old transporter pid record {}, pid[{}]", pidFile, pid);
  }
}

// Writes the configuration the transporter loads. When runtime/ is full the
// write fails; a daemon.json already there that loads to the same
// configuration serves as well, so a transporter that died while the disk is
// full is still replaced.
bool writeDaemonJson(const configurations::FerrowConfig& config, const std::string& path) {
  auto st = config.WriteToFile(path);
  if (st) return true;
  log::Errorf("write config to {} failed: {}", path, st.error());
  configurations::SettingsStore store;
  auto existing = configurations::ParseConfigsFromFile(store, path);
  if (!existing || configurations::EncodeRecord(*existing) != configurations::EncodeRecord(config)) return false;
  log::Warnf("{} holds this configuration already, the transporter starts with it", path);
  return true;
}

// What the transporter reported over the pipe: its control port, or -1 when
// it ended or said nothing before the start wait was over.
int64_t readReportedPort(int fd) {
  char buf[32];
  size_t len = 0;
  while (len < sizeof buf - 1) {
    const ssize_t n = ::read(fd, buf + len, sizeof buf - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing (more) yet; 0: the child closed it
    len += static_cast<size_t>(n);
  }
  int64_t port = -1;
  const auto [end, ec] = std::from_chars(buf, buf + len, port);
  if (ec != std::errc() || end == buf || end == buf + len || *end != '\n') return -1;
  return port;
}

// The transporter this daemon started last, when the runtime records do not
// name it wholly (runtime/ was full when it started: its pid may be recorded
// beside the port of a transporter that is gone, or neither): its pid if it
// is alive and answers at the port it reported. Judged by the port record
// alone it would be taken for dead and killed. One that is alive but does not
// answer is hung: when its pid is not recorded it is stopped here, as a
// recorded one would be by the records' check, and -1 returned.
int64_t unrecordedTransporter(const std::string& R) {
  std::optional<startStauts> last;
  {
    std::lock_guard lock(g_lastMu);
    last = g_lastStartStatus;
  }
  if (!last || last->PID <= 1) return -1;
  const bool pidRecorded = readPort(R + "/transporter.pid") == last->PID;
  if (pidRecorded && readPort(R + "/transporter.port") == last->Port) return -1;  // the records speak for it
  if (!CheckPidValid(last->PID).ok()) return -1;
  if (checkLocalLiveness(last->Port)) {
    log::Infof("transporter process running, pid[{}] port[{}] (not recorded in {})", last->PID, last->Port, R);
    return last->PID;
  }
  if (pidRecorded) return -1;
  log::Warnf("transporter pid[{}] port[{}] does not answer, killing it", last->PID, last->Port);
  for (int i = 0; i < 3; ++i) callStopAPIPort(last->Port, Process().role);
  ::kill(static_cast<pid_t>(last->PID), SIGKILL);
  const sync::CancelToken never;
  const auto killed = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (CheckPidValid(last->PID).ok() && std::chrono::steady_clock::now() < killed) {
    reapChildren();
    never.SleepFor(kOrphanPoll);
  }
  return -1;
}

}  // namespace

int64_t isDaemonRunning() {
  const std::string R = runtimeDir();
  const std::string pidFile = R + "/ferrow.pid";
  int64_t pid = -1;
  if (auto n = utils::ReadNumberFromFile(pidFile); n) {
    pid = *n;
  } else {
    log::Infof("[daemon] read pid number fail: {}", n.error());
  }
  if (pid <= 1) return -1;
  auto port = utils::ReadNumberFromFile(R + "/ferrowDaemon.port");
  if (!port) {
    log::Errorf("failed to read daemon port");
    return -1;
  }
  if (checkLocalLiveness(*port)) {
    log::Infof("daemon process pid[{}] is running", pid);
    return pid;
  }
  if (std::remove(pidFile.c_str()) != 0 && errno != ENOENT) log::Errorf("remove pid file failed {}", pidFile);
  log::Infof("remove out of date pid file {}", pidFile);
  return -1;
}

startStauts runTransporterAndDetach(const configurations::FerrowConfig& config, bool first) {
  const std::string R = runtimeDir();
  if (auto ec = makeDir(execDir() + "/log")) log::Errorf("create log dir failed");
  const std::string daemonJson = R + "/daemon.json";
  if (!writeDaemonJson(config, daemonJson)) return {};
  std::vector<std::string> args = {"start", "-t", "transport"};
  if (first) args.push_back("--ack");
  args.insert(args.end(), {"--configfile", daemonJson});
  // The child reports its control port over a pipe as well as in
  // transporter.port, which a full runtime/ keeps it from writing.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::Warnf("report pipe for the transporter: {}", std::strerror(errno));
    report[0] = report[1] = -1;
  }
  auto child = startDetached(args, kTransporterOutput, report[1]);
  if (report[1] >= 0) ::close(report[1]);
  if (!child || *child <= 0) {
    log::Errorf("daemon start process fail: {}", child ? Error{"no pid"} : child.error());
  } else {
    waitOrStop(Timing().transporterStartWait);
  }
  int64_t port = -1;
  if (report[0] >= 0) {
    port = readReportedPort(report[0]);
    ::close(report[0]);
  }
  const std::string portFile = R + "/transporter.port";
  if (port <= 1) {
    if (auto n = utils::ReadNumberFromFile(portFile); n) {
      port = *n;
    } else {
      log::Errorf("read transporter port number from {} fail: {}", portFile, n.error());
    }
  }
  if (port <= 1) return {};
  startStauts status;
  status.Host = "localhost";
  status.PID = child ? *child : 0;
  status.Port = port;
  status.OK = checkLocalLiveness(port);
  return status;
}

void startTransporter(bool first) {
  const std::string R = runtimeDir();
  if (const int64_t pid = unrecordedTransporter(R); pid > 1) return;
  if (const int64_t pid = isTransporterRunning(R); pid > 1) {
    if (!first) {
      log::Infof("Transporter is running, pid[{}]", pid);
      return;
    }
    // This daemon has started nothing yet, and no other daemon answers (it
    // checked at its start): the transporter was left by a daemon that is
    // gone. Nobody supervises it and it will acknowledge nothing, so it
    // makes way for one started with this daemon's configuration.
    stopOrphanedTransporter(pid, R);
  }
  if (g_content != nullptr && g_content->stopped()) return;  // the daemon is stopping
  if (auto st = utils::WriteNumberToFile(::getpid(), R + "/ferrow.pid"); !st) {
    log::Errorf("record daemon pid fail: {}", st.error());
  }
  const startStauts status = runTransporterAndDetach(*Process().config, first);
  if (status.OK) {
    log::Infof("data transport start, pid[{}], managing port[{}]", status.PID, status.Port);
    std::lock_guard lock(g_lastMu);
    if (g_lastStartStatus) {
      if (g_lastStartStatus->PID == status.PID && g_lastStartStatus->Port == status.Port) return;
      log::Infof("data transport status change, recorded port[{}] pid[{}], new port[{}] pid[{}]",
                 g_lastStartStatus->Port, g_lastStartStatus->PID, status.Port, status.PID);
    }
    g_lastStartStatus = status;
    return;
  }
  // Not answering: clear it away a little later; the next check tries again.
  std::thread([status] {
    std::this_thread::sleep_for(Timing().transporterStartWait);
    if (auto st = StopProcess(status.PID); !st) log::Errorf("data transport stop err, pid[{}]", status.PID);
    log::Errorf("data transport start err, pid[{}] port[{}]", status.PID, status.Port);
    reapChildren();
  }).detach();
}

void processStop() {
  const std::string R = runtimeDir();
  for (int i = 0; i < 3; ++i) {
    auto pid = utils::ReadNumberFromFile(R + "/transporter.pid");
    if (pid && *pid > 1) {
      if (auto st = StopProcess(*pid); !st) log::Errorf("stop process failed, pid: {}", st.error());
    }
  }
  std::optional<startStauts> last;
  {
    std::lock_guard lock(g_lastMu);
    last = g_lastStartStatus;
  }
  if (last && CheckPidValid(last->PID).ok()) {
    if (auto st = StopProcess(last->PID); !st) log::Errorf("stop process failed, pid: {}", st.error());
    // Not recorded, or beside another transporter's port (runtime/ was
    // full): StopProcess cannot find its port.
    if (readPort(R + "/transporter.pid") != last->PID || readPort(R + "/transporter.port") != last->Port) {
      for (int i = 0; i < 3; ++i) callStopAPIPort(last->Port, Process().role);
    }
  }
}

int RunDaemon() {
  // Before any thread starts (see signals.h).
  BlockTerminationSignals();
  auto& p = Process();
  p.execPath = utils::ExecPath();
  if (!p.config) {
    log::Errorf("ferrow config is empty, exit");
    return 1;
  }
  const auto& config = *p.config;
  const std::string logDir = execDir() + "/log";
  if (auto ec = makeDir(logDir)) log::Errorf("create log dir {} fail {}", logDir, ec.message());
  log::Configure(config.log ? &*config.log : nullptr, "daemon");
  LogTestOverrides();
  const std::string R = runtimeDir();
  if (auto ec = makeDir(R)) log::Errorf("create runtime dir {} fail {}", R, ec.message());

  if (const int64_t pid = isDaemonRunning(); pid > 1) {
    log::Infof("ferrow daemon process already exists, pid[{}]", pid);
    return 0;
  }

  // Live until the process ends (threads below keep using them).
  auto* content = new handlerContent();
  g_content = content;
  auto* server = new ControlServer(*content, ControlRole::Daemon, config);
  // The port is bound before anything is started: a daemon that cannot serve
  // could neither be stopped nor supervise, and would leave its transporter
  // running unattended. The command that launched it sees it end.
  if (auto st = server->Bind(config.daemon_port); !st) {
    log::CErrorf("daemon handlers process start fail: {}", st.error());
    ExitProcess(1);
  }
  if (auto st = utils::WriteNumberToFile(config.daemon_port, R + "/ferrowDaemon.port"); !st) {
    log::Errorf("write number to file failed");
  }
  log::Infof("daemon running, port[{}] pid[{}]", config.daemon_port, ::getpid());
  std::thread([server, content] {
    pthread_setname_np(pthread_self(), "control");
    if (auto st = server->Serve(); !st) {
      log::Errorf("daemon handlers process start fail: {}", st.error());
      content->signalStop();
    }
  }).detach();

  auto* watcher = new SignalWatcher(*content);
  // The acknowledgement listener records its port before the first
  // transporter can look for it.
  auto ack = ListenForAck(config.ack_daemon_port, kDaemonAckPortFile);
  if (!ack) ExitProcess(1);
  std::thread([content] { supervise(*content); }).detach();
  if (auto st = (*ack)->blockForTransporterRes(); !st) {
    // No transporter is running for this start, or one that is still on its
    // way: stop it rather than leave it without a daemon.
    content->signalStop("the first transporter did not acknowledge its start");
    processStop();
    ExitProcess(1);
  }

  content->waitStop();
  if (const int signo = watcher->received(); signo != 0) {
    log::Infof("Ferrow Daemon receive signal: {}, stopping...", SignalText(signo));
  } else {
    log::Infof("Ferrow Daemon stopping...");
  }
  processStop();
  std::this_thread::sleep_for(Timing().pause);
  ExitProcess(0);
}

}  // namespace ferrow::ctrl
