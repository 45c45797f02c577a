#pragma once
// Verifies data sources' app ids against the receivers they send to
// (GET <scheme>://<host>/check_appid?appid=<app_id>). Prints its own console
// result lines.

#include "configurations/ferrow_config.h"

namespace ferrow::ctrl {

// True when the source passed or was skipped, false when the start must not
// go on.
bool checkAppIDs(const configurations::DataSourceConfig& source);

// The environment check of `env` and `start`: checkAppIDs for every data
// source in order. On a failure with debug off, returns false at once (later
// sources are not checked); with debug on, logs "check appid failed, start
// with config debugging..." and goes on. True when the start may go on.
bool checkEnvironment(const configurations::FerrowConfig& config);

}  // namespace ferrow::ctrl
