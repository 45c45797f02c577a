/*
 * Small helpers for the command-line tools: they work out where a data source's records are kept,
 * hide passwords in URLs and ask yes/no questions. metaDirOf builds on metaId and refuses ids that
 * are not one path element, so a caller that deletes the result stays below the base.
 */
#include "ctrl/tools/tools.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

namespace ferrow::ctrl::tools {

std::string metaBase(const configurations::FerrowConfig& config, const std::string& execPath) {
  if (!config.logging.meta_data_path.empty()) return config.logging.meta_data_path;
  return (std::filesystem::path(execPath).parent_path() / "runtime" / "meta").string();
}

std::string metaId(const configurations::DataSourceConfig& ds) {
  // Two data sources with the same app_id, or with no app_id and the same meta_name, get the same
  // directory.
  if (ds.app_id.empty() || ds.app_id == configurations::kDefaultAppID) return ds.meta_name;
  return ds.app_id;
}

Result<std::string> metaDirOf(const configurations::DataSourceConfig& ds, const std::string& base) {
  const std::string id = metaId(ds);
  // One path element: anything else could name the base itself, a parent of
  // it or a directory elsewhere.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return Errorf("data source app_id \"{}\" meta_name \"{}\": the meta directory name \"{}\" is not a single "
                  "directory name inside {}",
                  ds.app_id, ds.meta_name, id, base);
  }
  return (std::filesystem::path(base) / id).string();
}

std::string maskURL(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto hostStart = scheme + 3;
  const auto pathStart = url.find_first_of("/?#", hostStart);
  const auto at = url.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
  if (at == std::string::npos || at < hostStart) return url;
  const auto colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;  // a user name only
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

bool onTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

Result<bool> confirm(const std::string& question) {
  for (;;) {
    std::cout << question << ' ' << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
      std::cout << '\n' << std::flush;
      return Errorf("no answer");
    }
    // A blank line gives npos here; it becomes an empty answer, and the question is asked again.
    const auto first = answer.find_first_not_of(" \t\r");
    const auto last = answer.find_last_not_of(" \t\r");
    answer = first == std::string::npos ? std::string() : answer.substr(first, last - first + 1);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    std::cout << "Invalid parameter." << std::endl;
  }
}

}  // namespace ferrow::ctrl::tools
