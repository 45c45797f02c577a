// `ferrow start`: launches the daemon and waits until the transporter
// acknowledged its start.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ctrl/ack.h"
#include "ctrl/appid_check.h"
#include "ctrl/control_client.h"
#include "ctrl/ctrl.h"
#include "ctrl/modes.h"
#include "ctrl/process_settings.h"
#include "log/log.h"
#include "utils/number_file.h"
#include "utils/process.h"

namespace ferrow::ctrl {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWatchStep = std::chrono::milliseconds(20);

// Watches the daemon this command started (its child) while the command
// waits: a daemon that ended cannot start or supervise anything, so the wait
// for the acknowledgement ends at once instead of at its time-out.
class DaemonWatch {
 public:
  DaemonWatch(pid_t child, Manager* ack) : child_(child), ack_(ack) {}

  // True once the daemon has ended (it is reaped here).
  bool ended() {
    if (ended_) return true;
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(child_, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w != child_) return false;
    ended_ = true;
    const std::string how = WIFEXITED(status) ? fmt::format("with status {}", WEXITSTATUS(status))
                                              : fmt::format("by signal {}", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    log::Errorf("daemon pid[{}] ended {} before the start was acknowledged", child_, how);
    if (ack_ != nullptr) ack_->Abort(fmt::format("ferrow daemon ended {} before the start was acknowledged", how));
    return true;
  }

  // Sleeps for `d`, looking at the daemon every few milliseconds; false when
  // it ended meanwhile.
  bool sleepFor(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (ended()) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(kWatchStep, until - Clock::now()));
    }
    return !ended();
  }

 private:
  pid_t child_;
  Manager* ack_;
  bool ended_ = false;
};

// What the detached processes printed during this start. Their console
// output goes to files under log/ (startDetached); the command shows what
// was added to them while it ran, as it showed their output before.
class ConsoleRelay {
 public:
  explicit ConsoleRelay(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) from_ = st.st_size;
  }

  void Show() const {
    constexpr std::streamoff kMostShown = 64 * 1024;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // Smaller than at the start: moved to .1 by the start itself.
    std::streamoff from = size < from_ ? 0 : from_;
    if (size - from > kMostShown) from = size - kMostShown;
    if (size <= from) return;
    std::string text(static_cast<size_t>(size - from), '\0');
    in.seekg(from);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::string path_;
  std::streamoff from_ = 0;
};

}  // namespace

void runDaemonLocal(const configurations::FerrowConfig& config, sync::Chan<startStauts>& statusQueue, Manager* ack) {
  if (const int64_t pid = isDaemonRunning(); pid > 1) {
    log::CInfof("ferrow daemon process already exists, pid[{}]", pid);
    // Nothing will acknowledge: the listener's port record goes too.
    removeRecordPortFile(kCommandAckPortFile);
    ExitProcess(0);
  }
  startStauts status;
  status.Host = "localhost";
  auto child = startDetached({"start", "-t", "d"}, kDaemonOutput);
  if (!child) {
    log::CErrorf("start process fail: {}", child.error());
    if (ack != nullptr) ack->Abort("ferrow daemon could not be started");
    statusQueue.Send(std::move(status), sync::CancelToken{});
    return;
  }
  DaemonWatch watch(*child, ack);
  if (watch.sleepFor(Timing().daemonPortWait)) {
    const std::string portFile = Process().runtimeDir + "/ferrowDaemon.port";
    int64_t port = -1;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto n = utils::ReadNumberFromFile(portFile);
      if (n) {
        port = *n;
        break;
      }
      std::error_code ec;
      if (fs::exists(portFile, ec)) {
        log::CErrorf("read daemon port fail: {}", n.error());
        port = config.daemon_port;
        break;
      }
      log::CErrorf("read daemon port fail retry times[{}]: {}", attempt, n.error());
      if (!watch.sleepFor(Timing().daemonPortRetry)) break;
    }
    status.Host = fmt::format("localhost:{}", port);
    status.Port = port;
    status.OK = !watch.ended() && checkLocalLiveness(port);
  }
  status.PID = *child;
  // Taken once the acknowledgement came; until then the daemon stays watched.
  for (;;) {
    watch.ended();
    startStauts copy = status;
    if (statusQueue.Send(std::move(copy), sync::CancelToken{}, Clock::now() + kWatchStep * 5) ==
        sync::ChanStatus::kOk) {
      return;
    }
  }
}

int RunCommandLine(bool dryRun) {
  auto& p = Process();
  const std::string R = p.runtimeDir.empty() ? RuntimeDirOf(p.execPath) : p.runtimeDir;
  p.runtimeDir = R;
  const std::string logDir = fs::path(p.execPath).parent_path().string() + "/log";
  if (auto ec = makeDir(R)) log::CErrorf("create runtime dir {} fail {}", R, ec.message());
  if (auto ec = makeDir(logDir)) log::CErrorf("create log dir {} fail {}", logDir, ec.message());
  if (!p.config) {
    log::CErrorf("ferrow config is empty, exit");
    return 1;
  }
  const auto& config = *p.config;
  log::Configure(config.log ? &*config.log : nullptr, "command");
  LogTestOverrides();

  sync::Chan<startStauts> statusQueue(0);
  if (dryRun) {
    log::CInfof("dry run, not starting controller");
    return 0;
  }
  // Logs "check appid failed, start with config debugging..." and goes on
  // when debug is set.
  if (!checkEnvironment(config)) ExitProcess(1);

  const ConsoleRelay daemonOutput(logDir + "/" + kDaemonOutput);
  const ConsoleRelay transporterOutput(logDir + "/" + kTransporterOutput);
  auto showOutputs = [&] {
    daemonOutput.Show();
    transporterOutput.Show();
  };

  // The listener records its port before the daemon is launched, so the
  // transporter never finds a stale record.
  auto ack = ListenForAck(config.ack_command_port, kCommandAckPortFile);
  if (!ack) {
    log::CErrorf("{}", ack.error());
    ExitProcess(1);
  }
  Manager* manager = ack->get();
  std::thread launch([&config, &statusQueue, manager] { runDaemonLocal(config, statusQueue, manager); });
  if (auto st = manager->blockForTransporterRes(); !st) {
    showOutputs();
    log::CErrorf("{}", st.error());
    ExitProcess(1);
  }
  startStauts status;
  statusQueue.Recv(status, sync::CancelToken{});
  launch.join();
  showOutputs();
  statusQueue.Close();
  if (status.PID >= 2 && status.OK) {
    log::CInfof("[{}] start daemon success, pid[{}]", status.Host, status.PID);
    return 0;
  }
  if (status.PID >= 2) {
    log::CErrorf("[{}] start daemon fail, pid[{}]", status.Host, status.PID);
    // A daemon that does not answer cannot be stopped or supervise: end it,
    // and with it the transporter it started, rather than leave a service
    // running that no command can reach.
    if (CheckPidValid(status.PID).ok()) ::kill(static_cast<pid_t>(status.PID), SIGTERM);
  }
  return 1;
}

}  // namespace ferrow::ctrl
