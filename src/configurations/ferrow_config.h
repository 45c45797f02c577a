#pragma once
// Loading and writing the ferrow configuration.
//
//   auto cfg = configurations::ParseConfigs();          // ./conf/daemon.<ext>
//   auto cfg = configurations::ParseConfigsFromFile(p); // a named file ("" = default)
//   auto cfg = configurations::ParseFerrowConfig(text); // a JSON text, no registered defaults
//   cfg->WriteToFile(exec_dir + "/runtime/daemon.json");
//
// A loaded record is complete: every data source carries its defaults, clamps
// and derived values (receiver_url, max_batch_interval, traverse_interval,
// app_pipe->easy_map). Consumers do not re-default.

#include <string>
#include <string_view>
#include <vector>
#include <chrono>

#include "configurations/records.h"
#include "configurations/settings_store.h"
#include "utils/result.h"

namespace ferrow::configurations {

// Folder and base name searched for the default file, and the extensions in
// search order. Only json, toml, yaml and yml are understood; a file found
// with any other extension is refused as "Unsupported Config Type %q".
inline constexpr const char* kDefaultConfigDir = "./conf/";
inline constexpr const char* kDefaultConfigName = "daemon";
inline constexpr const char* kConfigSearchExts[] = {"json",  "toml", "yaml", "yml",    "properties", "props",
                                                    "prop",  "hcl",  "tfvars", "dotenv", "env",      "ini"};

// The process-wide file settings store. On first use the registered defaults
// are put in (user "root", ssh_port 22, daemon_port from GenerateAvailablePort,
// batch 1000, max_batch_size 5242880, http_compress "none", log_age 7,
// alert.receiver "dev").
SettingsStore& FileSettings();

// Registers the file defaults in `store` with the given daemon port.
void RegisterFileDefaults(SettingsStore& store, int64_t daemon_port);

// A free local port from 25000 to 29999. When there is none, prints the error
// on the console and ends the process with status 1.
int64_t GenerateAvailablePort();

// A new record: logging paths under the executable's directory.
FerrowConfig initDefault();

// Loads ./conf/daemon.<ext> (relative to the working directory).
Result<FerrowConfig> ParseConfigs();
// Loads the given file; "" means the default file.
Result<FerrowConfig> ParseConfigsFromFile(const std::string& path);
// Loads a JSON text into a store of its own (no registered defaults).
Result<FerrowConfig> ParseFerrowConfig(std::string_view json);

// The same with an explicit store (tests; the functions above use FileSettings()).
Result<FerrowConfig> ParseConfigsFromFile(SettingsStore& store, const std::string& path);
Status WriteToFile(const FerrowConfig& cfg, SettingsStore& store, const std::string& path);

// Fills a record from a settings tree (keys case-insensitive, lenient
// conversion). `source` names the file or text in error messages.
Status FillFromTree(const nlohmann::json& tree, std::string_view source, FerrowConfig& cfg);

// The record as a settings tree, every key under its written name, absent
// records and derived values left out.
nlohmann::json EncodeRecord(const FerrowConfig& cfg);

// One key of the record: its path ("datasource[].batch" for a key of every
// list entry, "alert.out_cfg.feishu_robot_hook" for a nested record), its
// kind ("text", "integer", "bool", "list of text", "table", "list of
// tables", ...) and the other spelling accepted when read, if any.
struct KeyInfo {
  std::string path;
  std::string type;
  std::string alias;
};

// Every key the decoder reads and the encoder writes, in their order; taken
// from the same key lists, so documentation checked against it cannot drift.
std::vector<KeyInfo> ListKeys();

// Parses a duration text: decimal numbers with units ns, us, ms, s, m, h,
// combined as in "1m30s". Errors read "time: invalid duration \"x\"".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace ferrow::configurations
