#include <CLI/CLI.hpp>

#include "ctrl/appid_check.h"
#include "ctrl/commands.h"
#include "ctrl/ctrl.h"
#include "log/log.h"

namespace ferrow::ctrl {

// `env`: checks every data source's app id against its receiver.
Command ExecCmdEnv(CLI::App& root) {
  CLI::App* cmd = root.add_subcommand("env", "check ferrow environment");
  return {cmd, [] {
            prepareCfgs();
            const auto& config = Process().config;
            if (!config) return reportNoConfig();
            return checkEnvironment(*config) ? 0 : 1;
          }};
}

}  // namespace ferrow::ctrl
