#pragma once
// The run modes `start` dispatches to. Each returns the process's exit status.

#include <string>

namespace ferrow::ctrl {

// `start` without --type: launch the daemon detached and wait for the start
// acknowledgement.
int RunCommandLine(bool dryRun);
// `start --type d|daemon`.
int RunDaemon();
// `start --type t|transport|transporter`.
int RunTransporter(const std::string& config, const std::string& configFile);

}  // namespace ferrow::ctrl
