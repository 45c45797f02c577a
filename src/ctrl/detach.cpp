// Detached children of the service with their console output in log/.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ctrl/ctrl.h"
#include "ctrl/modes.h"
#include "log/log.h"
#include "utils/process.h"

namespace ferrow::ctrl {

Result<pid_t> startDetached(const std::vector<std::string>& args, const std::string& outputName, int reportFd) {
  const std::string execPath = Process().execPath.empty() ? utils::ExecPath() : Process().execPath;
  const std::string logDir = std::filesystem::path(execPath).parent_path().string() + "/log";
  if (auto ec = makeDir(logDir)) log::Errorf("create log dir {} fail {}", logDir, ec.message());
  const std::string path = logDir + "/" + outputName;
  int fd = -1;
  if (auto out = utils::OpenConsoleOutput(path); out) {
    fd = *out;
  } else {
    // Losing the child's console output is better than not starting it.
    log::Errorf("console output of the detached process goes nowhere: {}", out.error());
    fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Errorf("open /dev/null: {}", std::strerror(errno));
  }
  auto child = utils::StartProcessAndDetach(execPath, fd, args, reportFd);
  ::close(fd);
  return child;
}

}  // namespace ferrow::ctrl
