#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <string>

#include "ctrl/control_client.h"
#include "ctrl/ctrl.h"
#include "log/log.h"

namespace ferrow::ctrl {
namespace {

bool isZombie(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

Status CheckPidValid(int64_t pid) {
  // The kernel's short command name of the process; a missing entry means no
  // such process.
  if (pid <= 0) return Errorf("cannot find process{}", pid);
  const std::string comm_path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(comm_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) return Errorf("cannot find process{}", pid);
    return Errorf("open {}: {}", comm_path, std::strerror(errno));
  }
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int read_err = errno;
  ::close(fd);
  // A process that ended between open and read reads as ESRCH.
  if (n < 0) {
    if (read_err == ESRCH) return Errorf("cannot find process{}", pid);
    return Errorf("read {}: {}", comm_path, std::strerror(read_err));
  }
  const std::string_view name(buf, static_cast<size_t>(n));
  if (name.find("ferrow") == std::string_view::npos) return Errorf("process is not ferrow");
  // A process that ended but was not reaped yet is gone, not alive.
  if (isZombie(pid)) return Errorf("cannot find process{}", pid);
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return Errorf("{}", std::strerror(errno));
  return OkStatus();
}

Status StopProcess(int64_t pid) { return StopProcess(pid, ControlClientSettings{}); }

Status StopProcess(int64_t pid, const ControlClientSettings& client) {
  // The stop request goes to the control endpoint of the process that owns
  // `pid` according to the runtime records: the daemon's at its recorded
  // port, the transporter's at the port it recorded. Asking both whatever the
  // pid would let the daemon, clearing away a dead transporter's record, stop
  // itself. Nothing is waited for here.
  const auto& p = Process();
  const std::string runtime = p.runtimeDir.empty() ? RuntimeDirOf(p.execPath) : p.runtimeDir;
  int64_t port = -1;
  if (pid > 1 && pid == readPort(runtime + "/ferrow.pid")) {
    // The port the daemon recorded when it started serving; the configured
    // one when there is no record (a default daemon_port is chosen anew by
    // every process that loads a configuration without one).
    port = readPort(runtime + "/ferrowDaemon.port");
    if (port <= 1 && p.config) port = p.config->daemon_port;
  } else if (pid > 1 && pid == readPort(runtime + "/transporter.pid")) {
    port = readPort(runtime + "/transporter.port");
  }
  if (port <= 1) return OkStatus();
  for (int i = 0; i < 3; ++i) callStopAPIPort(port, p.role, client);
  return OkStatus();
}

}  // namespace ferrow::ctrl
