/*
 * Turns the kernel's figures about this process into metric families, reading them afresh at each
 * collection. If the CPU usage, the descriptor listing, statm or stat cannot be read, only the
 * series drawn from that source are left out; a limit that cannot be read is reported as 0. A
 * process-wide registry, built on first use, holds one such collector.
 */
#include "utils/prometheus/process_collector.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace ferrow::utils::prometheus {

namespace {

struct ProcStat {
  bool ok = false;
  double threads = 0;
  double start_ticks = 0;
};

// Fields after the command name of /proc/self/stat (the name may hold spaces).
ProcStat ReadProcStat() {
  ProcStat st;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return st;
  // The last closing bracket ends the name even when the name contains brackets: "42 (a) b) S 1"
  // leaves "S 1".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // rest starts at field 3 (state); num_threads is field 20, starttime field 22.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 20) st.threads = std::strtod(field.c_str(), nullptr);
    if (i == 22) {
      st.start_ticks = std::strtod(field.c_str(), nullptr);
      // Set only once field 22 is reached, so a line cut short is not used at all, its thread
      // count included.
      st.ok = true;
    }
  }
  return st;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
    // Drops the rest of the line, so only the first word of each line is compared with the key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

double Limit(int resource) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0) return 0;
  // "No limit" is reported as the largest 64-bit value, which rounds to 2 to the power of 64 as a
  // double.
  if (lim.rlim_cur == RLIM_INFINITY) return static_cast<double>(std::numeric_limits<uint64_t>::max());
  return static_cast<double>(lim.rlim_cur);
}

void Add(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type, double v) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  f.series.push_back(Series{{}, v});
  out.push_back(std::move(f));
}

}  // namespace

std::vector<std::string> ProcessCollector::Names() const {
  // Registry::Register looks for clashes in these names alone, so a series added to Collect has to
  // be listed here too. Collect may deliver fewer than listed.
  return {"process_cpu_seconds_total",   "process_open_fds",           "process_max_fds",
          "process_virtual_memory_bytes", "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
          "process_start_time_seconds",  "process_threads"};
}

void ProcessCollector::Collect(std::vector<MetricFamily>& out) const {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    // Seconds and microseconds are summed apart: 1 s 700000 us user and 0 s 600000 us system give
    // 1 + 1.3 = 2.3.
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::kCounter,
        cpu);
  }
  std::error_code ec;
  double fds = 0;
  // Errors arrive in ec instead of as exceptions, and a listing that breaks off yields no series
  // rather than a count that is too low. The count includes the descriptor the listing itself
  // holds open.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  if (!ec) Add(out, "process_open_fds", "Number of open file descriptors.", MetricType::kGauge, fds);
  Add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge, Limit(RLIMIT_NOFILE));

  // statm counts in pages: 2560 pages of 4096 bytes are 10485760 bytes.
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream statm("/proc/self/statm");
  double vsize_pages = 0, rss_pages = 0;
  if (statm >> vsize_pages >> rss_pages) {
    Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge, vsize_pages * page);
    Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge, rss_pages * page);
  }
  Add(out, "process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
      MetricType::kGauge, Limit(RLIMIT_AS));

  const auto st = ReadProcStat();
  if (st.ok) {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // The start time is in ticks since boot: a boot at 1700000000 and 5000 ticks at 100 per second
    // give 1700000050.
    Add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::kGauge, BootTime() + st.start_ticks / (ticks > 0 ? ticks : 100));
    Add(out, "process_threads", "Number of OS threads in the process.", MetricType::kGauge, st.threads);
  }
}

Registry& DefaultRegistry() {
  // A fresh registry has no names to clash with, so the result of Register is dropped.
  static Registry* registry = [] {
    auto* r = new Registry();  // lives for the whole process
    (void)r->Register(std::make_shared<ProcessCollector>());
    return r;
  }();
  return *registry;
}

}  // namespace ferrow::utils::prometheus
