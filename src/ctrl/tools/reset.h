#pragma once
// `reset`: stops the service and deletes the meta directory (offset file and
// its copies) of every configured data source, so that every file is read
// again from its start; with --restart the service is started again.
//
// Every meta directory is checked before anything is stopped: its name must be
// one directory name (see metaDirOf) and it must not be a symbolic link or
// something other than a directory. Only directories strictly inside the meta
// base are ever deleted. Without --yes the command asks on the terminal and
// lists the directories it will delete; without a terminal it refuses.

namespace ferrow::ctrl::tools {

struct ResetFlags {
  bool yes = false;      // skip the confirmation
  bool restart = false;  // start the service again afterwards
};

// The action of `reset`; returns the exit status.
int runReset(const ResetFlags& flags);

}  // namespace ferrow::ctrl::tools
