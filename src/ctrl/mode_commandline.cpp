// `ferrow start`: launches the daemon and waits until the transporter
// acknowledged its start.

#include <unistd.h>

#include <filesystem>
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

void runDaemonLocal(const configurations::FerrowConfig& config, sync::Chan<startStauts>& statusQueue) {
  if (const int64_t pid = isDaemonRunning(); pid > 1) {
    log::CInfof("ferrow daemon process already exists, pid[{}]", pid);
    // Nothing will acknowledge: the listener's port record goes too.
    removeRecordPortFile(kCommandAckPortFile);
    ExitProcess(0);
  }
  startStauts status;
  status.Host = "localhost";
  auto child = utils::StartProcessAndDetach(Process().execPath, STDOUT_FILENO, {"start", "-t", "d"});
  if (!child) {
    log::Errorf("start process fail: {}", child.error());
  } else {
    std::this_thread::sleep_for(Timing().daemonPortWait);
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
      std::this_thread::sleep_for(Timing().daemonPortRetry);
    }
    status.Host = fmt::format("localhost:{}", port);
    status.PID = *child;
    status.Port = port;
    status.OK = checkLocalLiveness(port);
  }
  statusQueue.Send(std::move(status), sync::CancelToken{});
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

  sync::Chan<startStauts> statusQueue(0);
  if (dryRun) {
    log::CInfof("dry run, not starting controller");
    return 0;
  }
  // Logs "check appid failed, start with config debugging..." and goes on
  // when debug is set.
  if (!checkEnvironment(config)) ExitProcess(1);

  // The listener records its port before the daemon is launched, so the
  // transporter never finds a stale record.
  auto ack = ListenForAck(config.ack_command_port, kCommandAckPortFile);
  if (!ack) {
    log::CErrorf("{}", ack.error());
    ExitProcess(1);
  }
  std::thread launch([&config, &statusQueue] { runDaemonLocal(config, statusQueue); });
  if (auto st = (*ack)->blockForTransporterRes(); !st) {
    log::CErrorf("{}", st.error());
    ExitProcess(1);
  }
  startStauts status;
  statusQueue.Recv(status, sync::CancelToken{});
  launch.join();
  if (status.PID >= 2) {
    if (status.OK) {
      log::CInfof("[{}] start daemon success, pid[{}]", status.Host, status.PID);
    } else {
      log::CErrorf("[{}] start daemon fail, pid[{}]", status.Host, status.PID);
    }
  }
  statusQueue.Close();
  return 0;
}

}  // namespace ferrow::ctrl
