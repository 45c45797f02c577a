#pragma once
// Child processes started detached.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.h"

namespace ferrow::utils {

// Starts `executable` with `args` in a new session (no standard input, standard
// output and error on `output_fd`), with the caller's environment and working
// directory, and returns its pid at once. The caller never waits for it;
// long-running parents reap ended children (see ReapChildren).
// `report_fd`, when not -1, is handed to the child as descriptor 3 and named
// in its environment as kReportFdVariable=3 (see TakeReportFd): a channel
// from the child back to its parent that needs no file.
Result<pid_t> StartProcessAndDetach(const std::string& executable, int output_fd, const std::vector<std::string>& args,
                                    int report_fd = -1);

inline constexpr const char* kReportFdVariable = "FERROW_REPORT_FD";

// The child's side: the descriptor its parent handed over (-1 when none),
// taken out of the environment and made close-on-exec, so that it reaches no
// grandchild. The caller writes its report and closes it.
int TakeReportFd();

// The console output file of a detached child (<log dir>/daemon.out, ...):
// opened for appending, created rw-r--r--, close-on-exec. When it already
// holds more than `limit` bytes it is first moved to "<path>.1" (replacing
// an older one), so it stays bounded across starts. The caller closes the
// descriptor once the child is started.
Result<int> OpenConsoleOutput(const std::string& path, int64_t limit = int64_t{1} << 20);

// A child collected by ReapChildren and its wait status.
struct EndedChild {
  pid_t pid;
  int status;
};
// Collects the exit status of every ended child, so none stays defunct, and
// returns them: how a supervised process ended is worth a log line.
std::vector<EndedChild> ReapChildren();
// "exit status 3", "killed by signal 9 (Killed)", ... for a wait status.
std::string DescribeEnd(int wait_status);

// Absolute path of the running executable.
std::string ExecPath();
// The machine's host name, read once ("" when it cannot be read).
const std::string& HostName();

}  // namespace ferrow::utils
