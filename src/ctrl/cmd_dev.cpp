/*
 * Registers the dev subcommand with an empty description and runs the development tool.
 */
#include <CLI/CLI.hpp>

#include "ctrl/commands.h"
#include "ctrl/tools/dev.h"

namespace ferrow::ctrl {

Command ExecCmdDev(CLI::App& root) {
  CLI::App* cmd = root.add_subcommand("dev", "");
  return {cmd, [] { return tools::runDevCommand(); }};
}

}  // namespace ferrow::ctrl
