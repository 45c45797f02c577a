#include <CLI/CLI.hpp>

#include <memory>

#include "ctrl/commands.h"
#include "ctrl/tools/reset.h"

namespace ferrow::ctrl {

Command ExecCmdReset(CLI::App& root) {
  auto flags = std::make_shared<tools::ResetFlags>();
  CLI::App* cmd = root.add_subcommand("reset", "reset ferrow service position records");
  // Hidden from the help, as the operator is meant to answer the question.
  cmd->add_flag("--yes", flags->yes)->group("");
  cmd->add_flag("--restart", flags->restart)->group("");
  return {cmd, [flags] { return tools::runReset(*flags); }};
}

}  // namespace ferrow::ctrl
