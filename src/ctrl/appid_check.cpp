#include "ctrl/appid_check.h"

namespace ferrow::ctrl {

// Placeholders until the receiver check is built.
bool checkAppIDs(const configurations::DataSourceConfig&) { return true; }
bool checkEnvironment(const configurations::FerrowConfig&) { return true; }

}  // namespace ferrow::ctrl
