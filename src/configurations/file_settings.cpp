// The process-wide file settings store and the loaders that use it.

#include <cstdlib>
#include <mutex>

#include "configurations/ferrow_config.h"
#include "log/log.h"
#include "utils/port.h"

namespace ferrow::configurations {

// Holds one settings store for the whole process and hands it to the loaders and to the writer.
// The first call of FileSettings registers the defaults, so they are in place before a file is
// parsed. One of these defaults is a free port from 25000 to 29999, picked once and then kept by
// the store.
void RegisterFileDefaults(SettingsStore& store, int64_t daemon_port) {
  store.SetDefault("user", "root");
  store.SetDefault("ssh_port", 22);
  store.SetDefault("daemon_port", daemon_port);
  store.SetDefault("batch", 1000);
  store.SetDefault("max_batch_size", 5242880);
  store.SetDefault("http_compress", "none");
  store.SetDefault("log_age", 7);
  store.SetDefault("alert.receiver", "dev");
}

int64_t GenerateAvailablePort() {
  auto port = utils::AvailablePort(25000, 29999);
  if (!port) {
    log::CErrorf("{}", port.error());
    std::exit(1);
  }
  return *port;
}

SettingsStore& FileSettings() {
  static SettingsStore store;
  static std::once_flag once;
  // Concurrent first callers wait here until the defaults are in.
  std::call_once(once, [] { RegisterFileDefaults(store, GenerateAvailablePort()); });
  return store;
}

Result<FerrowConfig> ParseConfigsFromFile(const std::string& path) {
  return ParseConfigsFromFile(FileSettings(), path);
}

Result<FerrowConfig> ParseConfigs() {
  auto cfg = ParseConfigsFromFile(FileSettings(), "");
  // With log_age 0 an absent log record stays absent.
  if (cfg && cfg->log_age != 0 && !cfg->log) {
    cfg->log = log::Config{};
    cfg->log->max_age = 7;
  }
  return cfg;
}

Status FerrowConfig::WriteToFile(const std::string& path) const {
  return configurations::WriteToFile(*this, FileSettings(), path);
}

}  // namespace ferrow::configurations
