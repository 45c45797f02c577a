// Loading a configuration from a file or a JSON text, preparing it, and
// writing the effective configuration.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "configurations/ferrow_config.h"
#include "log/format.h"
#include "log/log.h"

namespace ferrow::configurations {

namespace {

namespace fs = std::filesystem;

Result<std::string> HomeDir() {
  // An empty HOME counts as unset, since it would turn the known_hosts path into
  // "/.ssh/known_hosts".
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  return Errorf("$HOME is not defined");
}

// When log_age is set and no log record was given, log files are kept 7 days.
void afterLoad(FerrowConfig& cfg) {
  if (cfg.log_age != 0 && !cfg.log) {
    cfg.log = log::Config{};
    cfg.log->max_age = 7;
  }
}

// ./conf/daemon.<ext>, the first extension that exists.
Result<std::string> FindDefaultFile() {
  std::error_code ec;
  for (const char* ext : kConfigSearchExts) {
    std::string candidate = std::string(kDefaultConfigDir) + kDefaultConfigName + "." + ext;
    // With the error code overloads, a path that cannot be examined counts as absent instead of
    // throwing. A directory named like the file is passed over.
    if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate;
  }
  fs::path dir = fs::absolute(fs::path(kDefaultConfigDir), ec).lexically_normal();
  std::string shown = dir.string();
  // Normalizing "./conf/" keeps its final slash, so it is cut for the message; the size test keeps
  // a bare "/" intact.
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return Errorf(ErrorKind::kNotFound, "Config File {} Not Found in [{}]", log::Quote(kDefaultConfigName),
                log::Quote(shown));
}

}  // namespace

FerrowConfig initDefault() {
  FerrowConfig cfg;
  std::string root = log::GetExecRootDir();
  // Set before the settings are read, so values from the file can replace these paths.
  cfg.logging.log_dest = root + "/log";
  cfg.logging.meta_data_path = root + "/runtime/meta";
  afterLoad(cfg);
  return cfg;
}

namespace {

// The log file's limits, checked where a wrong value still has a file and a
// key to name: a size beyond these overflows the byte count and rotates on
// every line, a negative one means nothing.
Status CheckLogLimits(const std::optional<log::Config>& cfg) {
  if (!cfg) return OkStatus();
  struct Limit {
    const char* key;
    int64_t value;
    int64_t max;
    const char* unit;
  };
  // 1 TiB, 100000 files, 100 years.
  const Limit limits[] = {{"max_size", cfg->max_size, int64_t{1} << 20, "megabytes"},
                          {"max_backups", cfg->max_backups, 100000, "files"},
                          {"max_age", cfg->max_age, 36500, "days"}};
  for (const auto& l : limits) {
    // Both bounds are inclusive, so zero passes.
    if (l.value < 0 || l.value > l.max) {
      return Errorf("log.{} must be between 0 and {} ({}), not {}", l.key, l.max, l.unit, l.value);
    }
  }
  return OkStatus();
}

}  // namespace

// Runs once the record has been filled and stops at the first error. Top-level values are settled
// before the data sources, which inherit from them.
Status FerrowConfig::prepare() {
  if (auto st = CheckLogLimits(log); !st) return st;
  if (alert.max_per_minute < 0) {
    return Errorf("alert.max_per_minute must not be negative, not {}", alert.max_per_minute);
  }
  // Zero means unset, so it cannot be used to silence alerts.
  if (alert.max_per_minute == 0) alert.max_per_minute = 10;
  if (min_disk_free_space == 0) min_disk_free_space = 1048576;
  // HOME is needed only for remote servers; a configuration without them loads even where it is
  // undefined.
  if (!servers.empty()) {
    auto home = HomeDir();
    if (!home) return home.error();
    known_hosts_file_path = *home + "/.ssh/known_hosts";
    for (auto& s : servers) {
      // Each server inherits only the fields it leaves empty or zero, so one server may have its
      // own port and still share the common user.
      if (s.user.empty()) s.user = user;
      if (s.ssh_port == 0) s.ssh_port = ssh_port;
      if (s.password.empty()) s.password = password;
      if (s.identity_file.empty()) s.identity_file = identity_file;
      if (s.deploy_dir.empty()) s.deploy_dir = deploy_dir;
      if (s.daemon_port == 0) s.daemon_port = daemon_port;
    }
  }
  for (auto& ds : datasource) {
    // Sources are completed in list order, and the record is passed as writable because a rule may
    // set skip_parser_error on it.
    if (auto st = ds.initDsConfig(*this); !st) return st;
  }
  return OkStatus();
}

Result<FerrowConfig> ParseConfigsFromFile(SettingsStore& store, const std::string& path) {
  std::string file = path;
  if (file.empty()) {
    auto found = FindDefaultFile();
    if (!found) return found.error();
    file = *found;
  }
  FerrowConfig cfg = initDefault();
  if (auto st = store.ReadFile(file); !st) return st.error();
  // The store's whole tree is decoded, not just the file's text, so defaults registered in the
  // store cover keys the file omits.
  if (auto st = FillFromTree(store.AllSettings(), "file " + log::Quote(file), cfg); !st) return st.error();
  if (auto st = cfg.prepare(); !st) return st.error();
  // Needed a second time because log_age may have come from the settings just read; the record it
  // adds, with max_age 7, lies within the limits prepare has checked.
  afterLoad(cfg);
  return cfg;
}

Result<FerrowConfig> ParseFerrowConfig(std::string_view json) {
  FerrowConfig cfg = initDefault();
  SettingsStore store;
  if (auto st = store.ReadText(json, ConfigFormat::kJSON, "JSON text"); !st) return st.error();
  if (auto st = FillFromTree(store.AllSettings(), "JSON text", cfg); !st) return st.error();
  if (auto st = cfg.prepare(); !st) return st.error();
  return cfg;
}

Status WriteToFile(const FerrowConfig& cfg, SettingsStore& store, const std::string& path) {
  // Tested first so that a path with an unsupported extension is refused before the record is
  // merged into the store.
  if (auto format = FormatOfPath(path); !format) return format.error();
  store.Merge(EncodeRecord(cfg));
  return store.WriteFile(path);
}

}  // namespace ferrow::configurations
