/*
 * Turns the start options into one of three run modes: command line, daemon or transporter. The
 * flags are copied into the process settings first, then the configuration is loaded and the
 * runtime directory derived, since the mode functions run on that shared state.
 */
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "ctrl/commands.h"
#include "ctrl/ctrl.h"
#include "ctrl/modes.h"
#include "ferrow_version.h"
#include "log/log.h"

namespace ferrow::ctrl {
namespace {

struct StartFlags {
  ProcessorFlag flag;
  bool ack = false;
};

int runStart(const StartFlags& flags, const CLI::App& cmd) {
  auto& p = Process();
  p.processorFlag = flags.flag;
  p.ackRequested = flags.ack;
  const std::string& type = flags.flag.IsDaemon;

  // A transporter started by the daemon (--type transport) stays quiet.
  if (type.empty() || (!flags.ack && (type == "t" || type == "transporter"))) {
    log::CInfof("Current Version: {}", build::kVersion);
  }
  prepareCfgs();
  if (!p.config) return reportNoConfig();
  if (p.execPath.empty()) {
    log::CErrorf("failed to get binary path");
  } else {
    const std::string old = p.execPath + ".old";
    // A missing file is the normal case and stays silent; other failures are logged and don't stop
    // the start.
    if (std::remove(old.c_str()) != 0 && errno != ENOENT) {
      log::CInfof("remove old file failed: remove {}: {}", old, std::strerror(errno));
    }
  }
  p.runtimeDir = RuntimeDirOf(p.execPath);

  if (type.empty()) return RunCommandLine(flags.flag.IsDryRun);
  if (type == "d" || type == "daemon") {
    p.role = "d";
    return RunDaemon();
  }
  if (type == "t" || type == "transport" || type == "transporter") {
    p.role = "t";
    return RunTransporter(flags.flag.Config, flags.flag.ConfigFile);
  }
  // An unknown type prints the help and still returns 0.
  std::cout << cmd.help("ferrow") << std::flush;
  return 0;
}

}  // namespace

Command ExecCmdStart(CLI::App& root) {
  // Parsing writes into these flags after this function has returned, so the callback shares
  // ownership of them.
  auto flags = std::make_shared<StartFlags>();
  CLI::App* cmd = root.add_subcommand("start", "");
  cmd->add_option("-t,--type", flags->flag.IsDaemon, "Runtime Option, optional");
  cmd->add_flag("--ack", flags->ack, "Start from daemon");
  cmd->add_flag("--dry", flags->flag.IsDryRun, "Default false");
  cmd->add_option("--configfile", flags->flag.ConfigFile, "Config File");
  cmd->add_option("--config", flags->flag.Config, "Config json string");
  return {cmd, [flags, cmd] { return runStart(*flags, *cmd); }};
}

}  // namespace ferrow::ctrl
