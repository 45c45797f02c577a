/*
 * Registers the progress subcommand and passes its option to the listing tool.
 */
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "ctrl/commands.h"
#include "ctrl/tools/progress.h"

namespace ferrow::ctrl {

Command ExecCmdProgress(CLI::App& root) {
  // Shared with the callback, because parsing fills the string after this function returns.
  auto checkfile = std::make_shared<std::string>();
  CLI::App* cmd = root.add_subcommand("progress", "list ferrow progress");
  cmd->add_option("--checkfile", *checkfile, "check file if uploaded");
  return {cmd, [checkfile] { return tools::processListUploaded(*checkfile); }};
}

}  // namespace ferrow::ctrl
