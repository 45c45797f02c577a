// The transporter: the worker process that runs one runner per data source.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "alert/alert.h"
#include "configurations/ferrow_config.h"
#include "ctrl/ack.h"
#include "ctrl/control_client.h"
#include "ctrl/control_server.h"
#include "ctrl/ctrl.h"
#include "ctrl/modes.h"
#include "ctrl/process_settings.h"
#include "ctrl/signals.h"
#include "ctrl/stop_signal.h"
#include "eventbus/alert_message.h"
#include "eventbus/eventbus.h"
#include "log/log.h"
#include "monitor/prometheus/monitor.h"
#include "monitor/status/status.h"
#include "runner/runner.h"
#include "utils/disk/free_space.h"
#include "utils/number_file.h"
#include "utils/port.h"
#include "utils/process.h"
#include "utils/prometheus/metrics.h"

namespace ferrow::ctrl {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kControlPortLo = 20000;
constexpr int64_t kControlPortHi = 24999;

std::string execDirOf(const std::string& execPath) { return fs::path(execPath).parent_path().string(); }

// Keeps a copy of a configuration given as text in <exec dir>/conf/daemon.json
// (mode 0600: it may hold passwords).
void backupConfigText(const std::string& execDir, const std::string& text) {
  const std::string dir = execDir + "/conf";
  if (auto ec = makeDir(dir)) log::Errorf("backup commandline config dir[{}] create fail: {}", dir, ec.message());
  const std::string path = dir + "/daemon.json";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Errorf("backup commandline config fail: open {}: {}", path, std::strerror(errno));
    return;
  }
  ::fchmod(fd, 0600);  // an existing file keeps its old mode otherwise
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::Errorf("backup commandline config fail: write {}: {}", path, std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) log::Errorf("backup commandline config file close fail: close {}: {}", path, std::strerror(errno));
}

std::optional<configurations::FerrowConfig> loadConfig(const std::string& execDir, const std::string& configText,
                                                       const std::string& configFile) {
  if (!configText.empty()) {
    backupConfigText(execDir, configText);
    auto cfg = configurations::ParseFerrowConfig(configText);
    if (!cfg) {
      log::Errorf("config string parse failed: {}", cfg.error());
      return std::nullopt;
    }
    return std::move(cfg).value();
  }
  const std::string path = !configFile.empty() ? configFile : execDir + "/runtime/daemon.json";
  auto cfg = configurations::ParseConfigsFromFile(path);
  if (!cfg) {
    log::Errorf("config file parse failed: {}", cfg.error());
    return std::nullopt;
  }
  return std::move(cfg).value();
}

// Holds a write lock on R/transporter.lock for the life of the process, so two
// transporters started at the same moment cannot both pass the twin check
// (the pid record is written only once the runners run). Returns the pid of
// the holder when another process has it, 0 when this process holds it.
int64_t lockRuntimeDir(const std::string& runtimeDir) {
  const std::string path = runtimeDir + "/transporter.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Warnf("open {} failed: {}", path, std::strerror(errno));
    return 0;
  }
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lk) == 0) return 0;  // kept open (and locked) until the process ends
  struct flock holder {};
  holder.l_type = F_WRLCK;
  holder.l_whence = SEEK_SET;
  const int64_t pid = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK ? holder.l_pid : 1;
  ::close(fd);
  return pid > 1 ? pid : 2;
}

// Waits until `pid` is gone: reaps it when it is our child, else watches it.
void waitGone(int64_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(static_cast<pid_t>(pid), &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w == static_cast<pid_t>(pid)) return;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (CheckPidValid(pid).ok() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Binds the control server: transporter_port, or a free port of the range
// (another one when a chosen port was taken meanwhile). Returns the port, or
// the last failure (already shown on the console).
Result<int64_t> bindControlPort(ControlServer& server, const configurations::FerrowConfig& cfg) {
  Error last{"no control port tried"};
  for (int attempt = 0; attempt < 3; ++attempt) {
    int64_t port = cfg.transporter_port;
    if (port == 0) {
      auto free = utils::AvailablePort(kControlPortLo, kControlPortHi);
      if (!free) {
        log::CErrorf("{}", free.error());
        return free.error();
      }
      port = *free;
    }
    auto st = server.Bind(port);
    if (st) return port;
    last = st.error();
    log::CErrorf("processor daemon start failed: {}", last);
    if (cfg.transporter_port != 0) break;  // the configured port will not come free by asking again
  }
  return last;
}

// Tells the daemon that started this process its control port, over the
// descriptor it handed over: runtime/transporter.port may not be writable
// (a full disk), and the daemon must still find and supervise this process.
void reportPort(int fd, int64_t port) {
  if (fd < 0) return;
  const std::string text = std::to_string(port) + "\n";
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) log::Warnf("report control port to the daemon failed: {}", std::strerror(errno));
  ::close(fd);
}

// Writes the pid and port records that could not be written at the start
// (runtime/ full), retrying until they are: the stop command and a later
// daemon find this process by them.
void keepRecording(const std::string& runtimeDir, int64_t port, bool pidDone, bool portDone) {
  pthread_setname_np(pthread_self(), "record-retry");
  const sync::CancelToken never;
  while (!pidDone || !portDone) {
    never.SleepFor(Timing().recordRetry);
    if (!pidDone) pidDone = utils::WriteNumberToFile(::getpid(), runtimeDir + "/transporter.pid").ok();
    if (!portDone) portDone = utils::WriteNumberToFile(port, runtimeDir + "/transporter.port").ok();
  }
  log::Infof("transporter pid and port records written in {}", runtimeDir);
}

// glibc keeps what the threads free in their arenas: after a burst (a
// backlog read after a restart, queues full while the receiver fails) the
// process would stay at its peak although little is in use. Free pages go
// back to the system every trim period.
void trimMemory() {
  pthread_setname_np(pthread_self(), "mem-trim");
  const sync::CancelToken never;
  for (;;) {
    never.SleepFor(Timing().memoryTrim);
    ::malloc_trim(0);
  }
}

int runTransporter(const std::string& configText, const std::string& configFile) {
  // Taken first: every way out of this process closes it, which the daemon
  // reads as "no port".
  const int reportFd = utils::TakeReportFd();
  auto& p = Process();
  p.execPath = utils::ExecPath();
  const std::string execDir = execDirOf(p.execPath);

  auto loaded = loadConfig(execDir, configText, configFile);
  if (!loaded) {
    log::CErrorf("parse transporter config failed!");
    Exit();
  }
  // Read by threads that run until the process ends.
  const auto* cfg = new configurations::FerrowConfig(std::move(*loaded));
  // The monitoring services and the disk check follow the operator's default
  // file (ctrl.config); the daemon wrote daemon.json from that same file.
  const configurations::FerrowConfig& ctrlConfig = p.config ? *p.config : *cfg;
  std::thread([&ctrlConfig] { freeDiskCheck(ctrlConfig); }).detach();
  std::thread(trimMemory).detach();

  log::Configure(cfg->log ? &*cfg->log : nullptr, "transporter");
  LogTestOverrides();
  const std::string runtimeDir = execDir + "/runtime";
  p.runtimeDir = runtimeDir;
  log::Infof("transporter runtime dir: {}", runtimeDir);
  if (auto ec = makeDir(runtimeDir)) log::Errorf("create runtime dir fail: {}", ec.message());

  if (const int64_t pid = isTransporterRunning(runtimeDir); pid > 1) {
    log::Infof("Transporter is running, pid[{}]", pid);
    log::Infof("transporter process exits");
    return 0;
  }
  if (const int64_t holder = lockRuntimeDir(runtimeDir); holder > 1) {
    log::Infof("Transporter is running, pid[{}]", holder);
    log::Infof("transporter process exits");
    return 0;
  }

  monitor::status::Start();
  eventbus::AlertLimitSettings alertLimit;
  alertLimit.max_per_window = ctrlConfig.alert.max_per_minute;
  eventbus::DefaultCenter().SetAlertLimit(alertLimit);
  eventbus::Start();
  alert::StartAndRun(ctrlConfig.alert);
  auto monitor = monitor::prometheus::StartAndRun(ctrlConfig.monitor);

  const std::string metaDir =
      cfg->logging.meta_data_path.empty() ? runtimeDir + "/meta" : cfg->logging.meta_data_path;
  sync::CancelToken token;
  std::vector<std::unique_ptr<runner::Runner>> runners;
  runner::Settings runnerSettings;
  runnerSettings.on_send_delay = [](std::chrono::nanoseconds took) { utils::prometheus::SetSendDataDelay(took); };
  runnerSettings.on_parse_time = [](std::chrono::nanoseconds took) {
    utils::prometheus::SetParsMessageTime(std::chrono::steady_clock::now() - took);
  };
  for (const auto& ds : cfg->datasource) {
    // Each runner starts with a fresh FNV-1 state for choosing senders.
    auto r = std::make_unique<runner::Runner>(runnerSettings);
    if (auto st = r->Run(token, ds, metaDir); !st) {
      log::CErrorf("runner [{}] start failed: {}", ds.app_id, st.error());
      Exit();
    }
    runners.push_back(std::move(r));
  }

  auto* content = new handlerContent();  // lives until the process ends
  auto* server = new ControlServer(*content, ControlRole::Transporter, *cfg);
  // Bound before the start is acknowledged: a transporter that cannot be
  // reached can be neither checked nor stopped, and the daemon would start
  // a new one every supervision period. Failing here sends "failed".
  auto port = bindControlPort(*server, *cfg);
  if (!port) Exit();
  reportPort(reportFd, *port);
  const bool pidRecorded = recordTransporterPid(runtimeDir);
  const bool portRecorded = recordTransporterPort(runtimeDir, *port);
  if (!pidRecorded || !portRecorded) {
    std::thread([runtimeDir, port = *port, pidRecorded, portRecorded] {
      keepRecording(runtimeDir, port, pidRecorded, portRecorded);
    }).detach();
  }
  std::thread([server, content] {
    pthread_setname_np(pthread_self(), "control");
    if (auto st = server->Serve(); !st) {
      log::Errorf("processor daemon start failed: {}", st.error());
      content->signalStop();
    }
  }).detach();

  if (p.ackRequested) {
    if (auto st = AckSuccess(); !st) {
      log::CErrorf("ack failed: {}", st.error());
      std::thread([content] {
        content->signalStop();
        Exit();
      }).detach();
    }
  }

  auto* watcher = new SignalWatcher(*content);
  content->waitStop();
  if (const int signo = watcher->received(); signo != 0) {
    log::Infof("Ferrow Data Transporter receiving signal: {}, stopping...", SignalText(signo));
  } else {
    log::Infof("Ferrow Data Transporter stop signal, stopping...");
  }
  token.Cancel();
  const bool stopped = runner::Stop();
  if (monitor) monitor->Stop();
  log::Infof("transporter process exits");
  // A task that outlived the stop's bound would keep the runners from being
  // destroyed: the process ends without them (what was delivered is written).
  if (!stopped) ExitProcess(0);
  return 0;
}

}  // namespace

bool recordTransporterPid(const std::string& runtimeDir) {
  if (auto st = utils::WriteNumberToFile(::getpid(), runtimeDir + "/transporter.pid"); !st) {
    log::Errorf("record transporter pid fail: {}", st.error());
    return false;
  }
  return true;
}

bool recordTransporterPort(const std::string& runtimeDir, int64_t port) {
  if (auto st = utils::WriteNumberToFile(port, runtimeDir + "/transporter.port"); !st) {
    log::Errorf("record transporter port fail: {}", st.error());
    return false;
  }
  return true;
}

int64_t isTransporterRunning(const std::string& runtimeDir) {
  const std::string pidFile = runtimeDir + "/transporter.pid";
  int64_t pid = -1;
  if (auto n = utils::ReadNumberFromFile(pidFile); n) {
    pid = *n;
  } else {
    log::Infof("check if transporter running: read pid fail: {}", n.error());
  }
  if (pid < 2) {
    log::Infof("check if transporter running: get invalid pid: {}", pid);
    return pid;
  }
  int64_t port = -1;
  if (auto n = utils::ReadNumberFromFile(runtimeDir + "/transporter.port"); n) {
    port = *n;
  } else {
    log::Errorf("read port data fail: {}", n.error());
  }
  if (port < 2) {
    log::Errorf("read port invalid, port {}", port);
    return -1;
  }
  if (checkLocalLiveness(port)) {
    log::Infof("transporter process running, pid[{}] port[{}]", pid, port);
    return pid;
  }
  // Dead or hung: ask it to stop, kill what is left of it, forget the record.
  if (auto st = StopProcess(pid); !st) log::Errorf("stop process failed, pid: {}", st.error());
  if (CheckPidValid(pid).ok()) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    waitGone(pid, std::chrono::seconds(5));
  }
  if (std::remove(pidFile.c_str()) == 0) {
    log::Infof("remove old transporter pid record {}, pid[{}]", pidFile, pid);
  } else {
    log::Errorf("remove old transporter pid record {} fail: {}, pid[{}], port[{}]", pidFile, std::strerror(errno), pid,
                port);
  }
  return -1;
}

void freeDiskCheck(const configurations::FerrowConfig& config) {
  pthread_setname_np(pthread_self(), "disk-check");
  const sync::CancelToken never;
  for (;;) {
    never.SleepFor(Timing().diskCheck);
    auto free = utils::disk::GetFreeSpaceB();
    if (!free) continue;
    if (*free >= config.min_disk_free_space * 1024) continue;
    const std::string text = fmt::format("Disk space is less than {} kb, ferrow is stopped", config.min_disk_free_space);
    log::Warnf("{}", text);
    // Off the data path and the last word before the stop: it may wait for room.
    eventbus::PublishAlertWaiting("transporter", "disk space", text, never);
    if (execLocalStop(config, Timing().stop) == StopOutcome::ForceKilled) ExitProcess(1);
    return;
  }
}

int RunTransporter(const std::string& configText, const std::string& configFile) {
  // Before any thread starts: every thread inherits the blocked termination
  // signals, which the signal watcher then takes.
  BlockTerminationSignals();
  int code = 0;
  try {
    code = runTransporter(configText, configFile);
  } catch (const std::exception& e) {
    log::Errorf("transporter start failed: {}", e.what());
    Exit();
  }
  // Worker threads (monitoring, control server) may still run: end here.
  ExitProcess(code);
}

}  // namespace ferrow::ctrl
