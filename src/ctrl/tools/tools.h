#pragma once
// Shared helpers of the operator tools (reset, progress, dev, update): where a
// data source's meta directory lies, and the waits and prompts they share.

#include <string>

#include "configurations/ferrow_config.h"
#include "utils/result.h"

namespace ferrow::ctrl::tools {

// The meta base directory of the configuration: logging.meta_data_path, or
// <dir of execPath>/runtime/meta when that is empty.
std::string metaBase(const configurations::FerrowConfig& config, const std::string& execPath);

// The directory name of a data source under the meta base: app_id, or
// meta_name when app_id is empty or "ferrow_default_appid".
std::string metaId(const configurations::DataSourceConfig& ds);

// <base>/<id> when the id names exactly one directory strictly inside the base:
// not empty, not "." or "..", no "/" and no NUL. Otherwise an error that names
// the data source and the id.
Result<std::string> metaDirOf(const configurations::DataSourceConfig& ds, const std::string& base);

// `url` with the password of its user information replaced by "xxxxx".
std::string maskURL(const std::string& url);

// Whether standard input and standard output are both a terminal.
bool onTerminal();

// Asks `question` on the terminal until the answer, in lower case, is "y",
// "yes", "n" or "no" (anything else prints "Invalid parameter." and asks
// again). True for yes; an error when standard input ends or fails.
Result<bool> confirm(const std::string& question);

}  // namespace ferrow::ctrl::tools
