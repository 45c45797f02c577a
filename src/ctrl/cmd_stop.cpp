/*
 * Adds the `stop` sub-command; its action runs prepareCfgs first because runStop works from the
 * configuration loaded there.
 */
#include <CLI/CLI.hpp>

#include "ctrl/commands.h"
#include "ctrl/ctrl.h"
#include "ctrl/process_settings.h"

namespace ferrow::ctrl {

Command ExecCmdStop(CLI::App& root) {
  CLI::App* cmd = root.add_subcommand("stop", "stop ferrow service");
  return {cmd, [] {
            prepareCfgs();
            return runStop(Timing().stop);
          }};
}

}  // namespace ferrow::ctrl
