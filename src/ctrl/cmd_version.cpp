/*
 * Builds the version text separately from printing it, so VersionText also serves callers without
 * a command line; the `version` action prints it and returns 0.
 */
#include <CLI/CLI.hpp>

#include <iostream>

#include "ctrl/banner.h"
#include "ctrl/commands.h"
#include "ferrow_version.h"

namespace ferrow::ctrl {

std::string VersionText() {
  return Banner() + "\n" + "Current Version:  " + build::kVersion + "\n";
}

Command ExecCmdVersion(CLI::App& root) {
  CLI::App* cmd = root.add_subcommand("version", "print ferrow version");
  return {cmd, [] {
            std::cout << VersionText() << std::flush;
            return 0;
          }};
}

}  // namespace ferrow::ctrl
