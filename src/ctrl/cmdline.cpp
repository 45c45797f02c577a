/*
 * Takes one command line from parsing to exit status. Each ExecCmd function hangs its sub-command
 * on a root that lives on Execute's stack, and after parsing the action of the chosen one runs.
 * `help` stays out of the command list and is handled before it, since it only looks up the other
 * entries.
 */
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "ctrl/banner.h"
#include "ctrl/commands.h"

namespace ferrow::ctrl {
namespace {

int parseError(const std::string& message) {
  std::cerr << "Error: " << message << "\nRun 'ferrow --help' for usage.\n" << std::flush;
  return 1;
}

}  // namespace

int Execute(int argc, const char* const* argv) {
  CLI::App root(Banner(), "ferrow");
  root.set_help_flag("-h,--help", "help for ferrow");
  // At most one sub-command, so the final loop finds no more than one parsed entry; zero is
  // allowed and ends in the root help.
  root.require_subcommand(0, 1);

  // Registration order is the order of the help listing.
  const std::vector<Command> commands = {
      ExecCmdStart(root),   ExecCmdStop(root),   ExecCmdRestart(root), ExecCmdEnv(root), ExecCmdReset(root),
      ExecCmdVersion(root), ExecCmdProgress(root), ExecCmdUpdate(root), ExecCmdDev(root),
  };
  for (const auto& c : commands) c.app->set_help_flag("-h,--help", "help for " + c.app->get_name());

  std::vector<std::string> topic;
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  help->set_help_flag("-h,--help", "help for help");
  help->add_option("command", topic, "the command to explain");

  try {
    // The exceptions handled below all derive from ParseError, so its handler must stay last.
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // App::help() passes on to the chosen sub-command: `ferrow stop --help` prints the help of
    // `stop`.
    std::cout << root.help() << std::flush;
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root.help("", CLI::AppFormatMode::All) << std::flush;
    return 0;
  } catch (const CLI::ExtrasError& e) {
    // With no sub-command matched, a first word without a dash counts as an unknown command:
    // `ferrow foo` names foo.
    if (root.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
      return parseError(std::string("unknown command \"") + argv[1] + "\" for \"ferrow\"");
    }
    return parseError(e.what());
  } catch (const CLI::ParseError& e) {
    return parseError(e.what());
  }

  if (help->parsed()) {
    if (topic.empty()) {
      // The root's own help: App::help() would describe the chosen `help`.
      std::cout << root.get_formatter()->make_help(&root, "ferrow", CLI::AppFormatMode::Normal) << std::flush;
      return 0;
    }
    for (const auto& c : commands) {
      if (c.app->get_name() == topic.front()) {
        std::cout << c.app->help("ferrow") << std::flush;
        return 0;
      }
    }
    std::cerr << "Unknown help topic [`" << topic.front() << "`]\n" << std::flush;
    return 1;
  }
  for (const auto& c : commands) {
    if (c.app->parsed()) return c.run();
  }
  // No sub-command: the root has no action of its own.
  std::cout << root.help() << std::flush;
  return 0;
}

}  // namespace ferrow::ctrl
