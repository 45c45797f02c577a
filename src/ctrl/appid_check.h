#pragma once
// Verifies data sources' app ids against the receivers they send to
// (GET <scheme>://<host>/check_appid?appid=<app_id>). Prints its own console
// result lines. The request goes through libcurl: proxy settings of the
// environment (http_proxy, https_proxy, no_proxy, ...) apply, and the
// receiver's TLS certificate is verified.

#include <chrono>

#include "configurations/ferrow_config.h"

namespace ferrow::ctrl {

struct AppIDCheckSettings {
  // Whole-request time-out of one check.
  std::chrono::milliseconds timeout{30'000};
};

// True when the source passed or was skipped, false when the start must not
// go on.
bool checkAppIDs(const configurations::DataSourceConfig& source);
bool checkAppIDs(const configurations::DataSourceConfig& source, const AppIDCheckSettings& settings);

// The environment check of `env` and `start`: checkAppIDs for every data
// source in order. On a failure with debug off, returns false at once (later
// sources are not checked); with debug on, logs "check appid failed, start
// with config debugging..." and goes on. True when the start may go on.
bool checkEnvironment(const configurations::FerrowConfig& config);
bool checkEnvironment(const configurations::FerrowConfig& config, const AppIDCheckSettings& settings);

}  // namespace ferrow::ctrl
