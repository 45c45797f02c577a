#include "ctrl/tools/reset.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ctrl/ctrl.h"
#include "ctrl/modes.h"
#include "ctrl/process_settings.h"
#include "ctrl/tools/tools.h"
#include "log/log.h"
#include "offset/meta.h"

namespace ferrow::ctrl::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQuestion =
    "Resetting will delete the location records of previously read data, please confirm whether to reset.(y/n)";

// A meta directory may be deleted when it is missing (nothing to delete) or a
// real directory; a symbolic link could lead the deletion anywhere.
Status deletable(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return OkStatus();
    return Errorf("lstat {}: {}", dir, std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return Errorf("{} is a symbolic link", dir);
  if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a directory", dir);
  return OkStatus();
}

// The meta directories of all data sources in configuration order (one entry
// per data source, repeats included), or the first reason to refuse.
Result<std::vector<std::string>> plan(const configurations::FerrowConfig& config, const std::string& base) {
  std::vector<std::string> dirs;
  for (const auto& ds : config.datasource) {
    auto dir = metaDirOf(ds, base);
    if (!dir) return dir.error();
    if (auto st = deletable(*dir); !st) return st.error();
    dirs.push_back(std::move(*dir));
  }
  return dirs;
}

// Deletes the meta directory of every data source. Returns false after the
// first failure (later data sources are left alone).
bool execResetLocal(const configurations::FerrowConfig& config, const std::string& base) {
  for (const auto& ds : config.datasource) {
    auto dir = metaDirOf(ds, base);
    if (!dir) {
      log::Infof("remote meta data record failed: {}, quit...", dir.error());
      return false;
    }
    // Creates the directory when missing (and logs its path), as a runner would.
    const std::string path = offset::GetmetaPath(ds, base);
    std::error_code ec;
    // Checked again right before the deletion: the directory may have been
    // replaced while the service was stopping.
    if (auto st = deletable(path); !st) {
      log::Infof("remote meta data record failed: {}, quit...", st.error());
      return false;
    }
    fs::remove_all(path, ec);
    if (ec) {
      log::Infof("remote meta data record failed: remove {}: {}, quit...", path, ec.message());
      return false;
    }
    log::Infof("remove meta records path {}", path);
  }
  return true;
}

}  // namespace

int runReset(const ResetFlags& flags) {
  prepareCfgs();
  auto& p = Process();
  if (!p.config) return reportNoConfig(false);
  const auto& config = *p.config;
  const std::string base = metaBase(config, p.execPath);

  // Everything that would make the deletion unsafe is refused before the
  // service is touched.
  auto dirs = plan(config, base);
  if (!dirs) {
    log::CErrorf("reset refused, nothing was stopped or deleted: {}", dirs.error());
    return 1;
  }

  if (!flags.yes) {
    if (!onTerminal()) {
      log::CErrorf("reset needs a terminal to confirm; nothing was stopped or deleted (--yes skips the question)");
      return 1;
    }
    std::cout << "These meta directories will be deleted:\n";
    if (dirs->empty()) std::cout << "  (none: no data source is configured)\n";
    for (const auto& d : *dirs) std::cout << "  " << d << '\n';
    auto yes = confirm(kQuestion);
    if (!yes) return 1;
    if (!*yes) return 0;
  }

  const ProcessSettings& timing = Timing();
  if (runStop(timing.stop) != 0) return 1;  // the service did not stop
  std::this_thread::sleep_for(timing.pause);
  log::Infof("ferrow stoped, deleting records...");
  std::this_thread::sleep_for(timing.pause);
  if (!execResetLocal(config, base)) return 1;
  std::this_thread::sleep_for(timing.pause);
  log::Infof("reset success.");
  log::Infof("exited.");

  if (!flags.restart) return 0;
  p.runtimeDir = RuntimeDirOf(p.execPath);
  return RunCommandLine(false);
}

}  // namespace ferrow::ctrl::tools
