#include <CLI/CLI.hpp>

#include "ctrl/commands.h"
#include "log/log.h"

namespace ferrow::ctrl {

// Refuses clearly until the command is built.
Command ExecCmdUpdate(CLI::App& root) {
  CLI::App* cmd = root.add_subcommand("update", "update ferrow service");
  return {cmd, [] {
            log::CErrorf("the update command is not available in this build");
            return 1;
          }};
}

}  // namespace ferrow::ctrl
