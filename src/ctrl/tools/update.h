#pragma once
// `update`: replaces the executable with the current release.
//
// Order: the release address and key must be configured; the package and its
// signed checksum are downloaded and verified; the files are unpacked into a
// temporary directory inside the current directory and the new executable
// must answer `version`; only then is the service stopped and the files
// renamed into place, the previous executable kept as "<executable>.old".
// Any failure leaves the executable (and the service, when it happens before
// the stop) as it was; a failure while renaming puts back what was moved.
// The command must run in the executable's own directory.

#include "ctrl/tools/release.h"

namespace ferrow::ctrl::tools {

// The action of `update`; returns the exit status (0 only when installed).
int runUpdate(const ReleaseSettings& settings = {});

}  // namespace ferrow::ctrl::tools
