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
    log::Errorf("read config from file failed,please check config file format: {}", cfg.error());
    p.config.reset();
    return;
  }
  p.config = std::move(cfg).value();
  applyCpuLimit(p.config->cpu_limit);
}

}  // namespace ferrow::ctrl
