#include <CLI/CLI.hpp>

#include "ctrl/commands.h"
#include "log/log.h"

namespace ferrow::ctrl {

// Refuses clearly until the command is built.
Command ExecCmdDev(CLI::App& root) {
  CLI::App* cmd = root.add_subcommand("dev", "");
  return {cmd, [] {
            log::CErrorf("the dev command is not available in this build");
            return 1;
          }};
}

}  // namespace ferrow::ctrl
