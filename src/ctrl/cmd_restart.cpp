/*
 * Stops the service, pauses, and starts it again along the command-line start path. A
 * configuration must load before each half, and a non-zero stop code is returned at once, so
 * nothing new starts after a failed stop.
 */
#include <CLI/CLI.hpp>

#include <thread>

#include "ctrl/commands.h"
#include "ctrl/ctrl.h"
#include "ctrl/modes.h"
#include "ctrl/process_settings.h"
#include "log/log.h"

namespace ferrow::ctrl {

Command ExecCmdRestart(CLI::App& root) {
  CLI::App* cmd = root.add_subcommand("restart", "restart ferrow service");
  return {cmd, [] {
            prepareCfgs();
            if (!Process().config) return reportNoConfig(false);
            if (const int rc = runStop(Timing().stop); rc != 0) return rc;
            log::CInfof("stop finished, start daemon...");
            std::this_thread::sleep_for(Timing().pause);
            // Load again: a configuration changed while stopping takes effect.
            prepareCfgs();
            if (!Process().config) return reportNoConfig();
            Process().runtimeDir = RuntimeDirOf(Process().execPath);
            return RunCommandLine(false);
          }};
}

}  // namespace ferrow::ctrl
