#pragma once
// Run-time diagnostic reports of this process, served by the transporter's
// control endpoint under /zu/debug/pprof (behind the control credential).
// Each report is plain text read from /proc/self and the allocator.

#include <string>
#include <string_view>
#include <vector>

namespace ferrow::ctrl::diagnostics {

struct Report {
  std::string_view name;         // route below /zu/debug/pprof/
  std::string_view description;  // one line for the index
  std::string (*render)();
};

// The reports in index order: threads, memory, fd, build.
const std::vector<Report>& Reports();

// The index page: one line per report with its path and description.
std::string Index(std::string_view prefix);

// One line per thread: tid, name (comm) and scheduler state (R, S, D, ...).
std::string Threads();
// The Vm* and Rss* lines of /proc/self/status and the allocator's figures.
std::string Memory();
// One line per open file descriptor: number and link target.
std::string OpenFiles();
// Version, compiler, pid, executable and uptime.
std::string BuildInfo();

}  // namespace ferrow::ctrl::diagnostics
