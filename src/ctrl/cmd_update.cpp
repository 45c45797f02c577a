/*
 * Adds the `update` sub-command, whose action hands tools::runUpdate's result back as the exit
 * status.
 */
#include <CLI/CLI.hpp>

#include "ctrl/commands.h"
#include "ctrl/tools/update.h"

namespace ferrow::ctrl {

Command ExecCmdUpdate(CLI::App& root) {
  CLI::App* cmd = root.add_subcommand("update", "update ferrow service");
  return {cmd, [] { return tools::runUpdate(); }};
}

}  // namespace ferrow::ctrl
