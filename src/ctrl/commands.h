#pragma once
// The sub-commands of the `ferrow` executable. Each ExecCmd... adds its
// sub-command to the root and returns the action that runs when it was chosen;
// the action returns the process's exit status.

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace ferrow::ctrl {

struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

Command ExecCmdStart(CLI::App& root);
Command ExecCmdStop(CLI::App& root);
Command ExecCmdRestart(CLI::App& root);
Command ExecCmdEnv(CLI::App& root);
Command ExecCmdReset(CLI::App& root);
Command ExecCmdVersion(CLI::App& root);
Command ExecCmdProgress(CLI::App& root);
Command ExecCmdUpdate(CLI::App& root);
Command ExecCmdDev(CLI::App& root);

// Parses the command line and runs the chosen sub-command. Help goes to
// standard output; a parse error goes to standard error with status 1.
int Execute(int argc, const char* const* argv);

// The text `version` prints: the banner, an empty line and
// "Current Version:  <version>".
std::string VersionText();

}  // namespace ferrow::ctrl
