#include "ctrl/modes.h"
#include "log/log.h"

namespace ferrow::ctrl {

// Placeholder until the daemon and its start handshake are built: refuses
// clearly rather than pretending to start the service.
int RunCommandLine(bool /*dryRun*/) {
  log::CErrorf("starting the ferrow service is not available in this build: the daemon run mode is missing");
  return 1;
}

}  // namespace ferrow::ctrl
