#pragma once
// A tree of settings read from a JSON, TOML or YAML file or a JSON text.
//
// Keys match without regard to case (`reBalance_timeout` is `rebalance_timeout`);
// the store keeps the spelling it was given, so map keys that are data (app ids
// of `id_map`, label names) come back unchanged. Defaults registered by key path
// ("alert.receiver") lie below the loaded values and show through wherever the
// loaded tree has no such key; AllSettings() is the two merged.
//
// The process keeps one store for files (FileSettings() in configurations.h);
// tests and the JSON text form use stores of their own.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace ferrow::configurations {

// The file formats the store reads and writes.
enum class ConfigFormat { kJSON, kTOML, kYAML };

// The format named by a file's extension ("json", "toml", "yaml", "yml"; any
// case). Other extensions: "Unsupported Config Type %q".
Result<ConfigFormat> FormatOfPath(std::string_view path);

class SettingsStore {
 public:
  // Registers a default under a dotted key path ("alert.receiver").
  void SetDefault(std::string_view key_path, nlohmann::json value);

  // Replaces the loaded tree with the content of a file. Errors name the file
  // and, for syntax errors, the line and column.
  Status ReadFile(const std::string& path);
  // Replaces the loaded tree with a text in the given format; `name` is used in
  // error messages.
  Status ReadText(std::string_view text, ConfigFormat format, std::string_view name);

  // Merges `tree` (an object) into the loaded tree: objects merge key by key
  // (case-insensitively), every other value replaces the stored one.
  void Merge(const nlohmann::json& tree);

  // Defaults with the loaded tree merged over them.
  nlohmann::json AllSettings() const;

  // Writes AllSettings() in the format named by the extension of `path`,
  // creating or truncating the file with mode 0600.
  Status WriteFile(const std::string& path) const;

  // Name of the last file read ("" for none); used in error messages.
  const std::string& source_name() const { return source_name_; }

 private:
  nlohmann::json defaults_ = nlohmann::json::object();
  nlohmann::json config_ = nlohmann::json::object();
  std::string source_name_;
};

// Encodes a settings tree in a format (used by WriteFile; exposed for tests).
Result<std::string> EncodeSettings(const nlohmann::json& tree, ConfigFormat format);

// Deep merge of `over` into `base` with case-insensitive key matching.
void MergeTree(nlohmann::json& base, const nlohmann::json& over);

}  // namespace ferrow::configurations
