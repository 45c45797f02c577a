#include <CLI/CLI.hpp>

#include "ctrl/commands.h"
#include "log/log.h"

namespace ferrow::ctrl {

// Refuses clearly until the command is built.
Command ExecCmdReset(CLI::App& root) {
  CLI::App* cmd = root.add_subcommand("reset", "reset ferrow service position records");
  return {cmd, [] {
            log::CErrorf("the reset command is not available in this build");
            return 1;
          }};
}

}  // namespace ferrow::ctrl
