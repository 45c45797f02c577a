#include "ctrl/modes.h"
#include "log/log.h"

namespace ferrow::ctrl {

// Placeholder until the daemon is built: refuses clearly rather than
// pretending to run.
int RunDaemon() {
  log::CErrorf("the daemon run mode is not available in this build");
  return 1;
}

}  // namespace ferrow::ctrl
