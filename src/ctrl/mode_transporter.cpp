#include "ctrl/modes.h"
#include "log/log.h"

namespace ferrow::ctrl {

// Placeholder until the transporter process is built: refuses clearly rather
// than pretending to run.
int RunTransporter(const std::string& /*config*/, const std::string& /*configFile*/) {
  log::CErrorf("the transporter run mode is not available in this build");
  return 1;
}

}  // namespace ferrow::ctrl
