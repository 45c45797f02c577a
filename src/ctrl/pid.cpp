#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <string>

#include "ctrl/control_client.h"
#include "ctrl/ctrl.h"
#include "log/log.h"

namespace ferrow::ctrl {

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
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return Errorf("{}", std::strerror(errno));
  return OkStatus();
}

Status StopProcess(int64_t /*pid*/) {
  // The stop requests name both control endpoints, the daemon's at its
  // configured port and the transporter's at the port it recorded; which of
  // them owns `pid` does not matter, and nothing is waited for here.
  const auto& p = Process();
  const std::string runtime = p.runtimeDir.empty() ? RuntimeDirOf(p.execPath) : p.runtimeDir;
  const int64_t daemonPort = p.config ? p.config->daemon_port : 0;
  const int64_t transporterPort = readPort(runtime + "/transporter.port");
  for (int i = 0; i < 3; ++i) {
    if (daemonPort > 1) callStopAPIPort(daemonPort, p.role);
    if (transporterPort > 1) callStopAPIPort(transporterPort, p.role);
  }
  return OkStatus();
}

}  // namespace ferrow::ctrl
