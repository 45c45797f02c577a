/*
 * Loads the configuration into one process-wide record, applies its CPU limit, and turns a failed
 * load into an exit status. prepareCfgs has to run before reportNoConfig, which reads the error
 * stored there.
 */
#include <filesystem>

#include "ctrl/ctrl.h"
#include "log/log.h"
#include "utils/cpu.h"
#include "utils/process.h"

namespace ferrow::ctrl {

ProcessValues& Process() {
  static ProcessValues values;
  return values;
}

std::string RuntimeDirOf(const std::string& execPath) {
  return (std::filesystem::path(execPath).parent_path() / "runtime").string();
}

bool applyCpuLimit(int64_t cpuLimit) {
  // With 4 CPUs available, a limit of 4 changes nothing and 2 goes on to be applied; a negative
  // value also gets past this test and is refused below.
  if (cpuLimit == 0 || cpuLimit >= utils::AvailableCpus()) return false;
  if (cpuLimit < 0) {
    log::Warnf("cpu_limit {} ignored: it must be positive", cpuLimit);
    return false;
  }
  if (auto st = utils::LimitCpus(static_cast<int>(cpuLimit)); !st) {
    log::Errorf("cpu limit {} not applied: {}", cpuLimit, st.error());
    return false;
  }
  log::Infof("cpu limit set to: {}", cpuLimit);
  return true;
}

void prepareCfgs() {
  auto& p = Process();
  p.execPath = utils::ExecPath();
  auto cfg = configurations::ParseConfigs();
  if (!cfg) {
    if (cfg.error().Is(ErrorKind::kNotFound)) {
      log::Errorf("read config from file failed,please check config file format: {}", cfg.error());
    } else {
      // The operator's file is there but unusable: the reason belongs on the
      // console, not only in the log.
      log::CErrorf("read config from file failed,please check config file format: {}", cfg.error());
    }
    // Config and configError are never both set on return, so a repeated load leaves nothing
    // stale.
    p.config.reset();
    p.configError = cfg.error();
    return;
  }
  p.config = std::move(cfg).value();
  p.configError.reset();
  applyCpuLimit(p.config->cpu_limit);
}

int reportNoConfig(bool asError) {
  const auto& p = Process();
  // prepareCfgs already put this error on the console, so just the status differs: 1 here, 0 for
  // an absent file.
  if (p.configError && !p.configError->Is(ErrorKind::kNotFound)) return 1;
  auto say = [asError](std::string_view text) {
    if (asError) {
      log::CErrorf("{}", text);
    } else {
      log::CInfof("{}", text);
    }
  };
  if (p.configError) say(p.configError->text());
  say("Configuration empty, exit.");
  return 0;
}

}  // namespace ferrow::ctrl
