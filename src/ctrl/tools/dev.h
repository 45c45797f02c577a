#pragma once
// `dev`: checks sample lines of every file data source against the
// receiver's debug endpoint before going live.
//
// Per data source with matched files (one thread each), the first 50 lines of
// every file (newest file first) are decoded as qv events, written back as
// JSON and posted in dry-run mode to the data source's receiver address with
// "/ferrow" replaced by "/data_debug". Every line that does not decode or that
// the receiver does not accept becomes an error entry, printed as
// "file <path>, line <n>, error:<why>". The log goes to log/dev.log.
//
// Nothing of the configuration but app ids, types and file patterns is ever
// printed or logged: data source records carry passwords, and the receiver
// address is shown with its user information masked.

#include <chrono>
#include <string>
#include <vector>

#include "configurations/ferrow_config.h"

namespace ferrow::ctrl::tools {

struct DevSettings {
  size_t maxLines = 50;                        // lines read per file
  size_t maxLineBytes = 64 * 1024;             // a longer line ends the file's check
  std::chrono::milliseconds timeout{30'000};  // whole-request time-out of one post
};

// One problem found: the file, the line (from 1) and what went wrong.
struct DevEntry {
  std::string file;
  int64_t line = 0;
  std::string error;
};

// The action of `dev`; returns the exit status (1 when errors were found or a
// file could not be opened).
int runDevCommand();

// Checks every data source of `config`; true when any recorded an error entry.
// *fatal is set when a listed file could not be opened.
bool RunDev(const configurations::FerrowConfig& config, const DevSettings& settings, bool* fatal);

// The files of a data source: the glob matches of `patterns`, without those
// matching an ignore pattern, newest first.
std::vector<std::string> processPath(const std::vector<std::string>& patterns,
                                     const std::vector<std::string>& ignore);

}  // namespace ferrow::ctrl::tools
