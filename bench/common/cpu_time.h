// CPU seconds (user + system) used so far, for the end-to-end benchmarks'
// figures per million lines.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace ferrow::bench {

// CPU seconds (user + system) of a /proc stat file (a process's or a
// thread's); -1 when unknown.
inline double StatFileCpuSeconds(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Another process's CPU seconds; -1 when unknown.
inline double ProcessCpuSeconds(pid_t pid) { return StatFileCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// This process's CPU seconds, every thread included.
inline double SelfCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// CPU seconds and context switches of this process's threads, summed by
// thread name with trailing digits dropped ("sender0", "sender1" -> "sender").
struct ThreadCost {
  double cpu_s = 0;
  long long switches = 0;  // voluntary and involuntary
  int threads = 0;
};

inline std::map<std::string, ThreadCost> ThreadCosts() {
  std::map<std::string, ThreadCost> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm_in(base + "/comm");
    std::string name;
    std::getline(comm_in, name);
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    const double cpu_s = StatFileCpuSeconds(base + "/stat");
    if (cpu_s < 0) continue;
    ThreadCost& c = out[name];
    c.cpu_s += cpu_s;
    ++c.threads;
    std::ifstream status_in(base + "/status");
    for (std::string line; std::getline(status_in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        c.switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(dir);
  return out;
}

}  // namespace ferrow::bench
