/*
 * Collects CPU, load, memory, mount and disk figures from system calls and /proc. The /proc
 * readers load a whole file and pass its text to a separate parser that does no I/O. A file that
 * cannot be read becomes empty text, which the parsers turn into nullopt or an empty list.
 */
#include "monitor/prometheus/metrics/host.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace ferrow::monitor::prometheus::metrics {

namespace {

// Reads to the end of the stream rather than asking for a size first, as /proc files report a size
// of 0.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Undoes the \ooo escapes /proc/mounts uses for blanks, tabs, newlines and backslashes.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte. "\040" gives 0*64 + 4*8 + 0 =
    // 32, a blank; an incomplete escape is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

double ProcessCpuSeconds() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::optional<LoadAverage> ReadLoadAverage() {
  double v[3];
  if (getloadavg(v, 3) != 3) return std::nullopt;
  return LoadAverage{v[0], v[1], v[2]};
}

std::optional<Memory> ParseMeminfo(std::string_view text) {
  std::map<std::string, double> kb;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // strtod skips the leading blanks and stops before the unit, so "MemTotal:  16000 kB" stores
    // 16000, which becomes 16384000 bytes below.
    kb[line.substr(0, colon)] = std::strtod(line.c_str() + colon + 1, nullptr);
  }
  if (!kb.count("MemTotal")) return std::nullopt;
  Memory m;
  m.total = kb["MemTotal"] * 1024;
  if (kb.count("MemAvailable")) {
    m.available = kb["MemAvailable"] * 1024;
  } else {
    // A field missing from the text counts as 0, since operator[] inserts a zero.
    m.available = (kb["MemFree"] + kb["Buffers"] + kb["Cached"]) * 1024;
  }
  return m;
}

std::optional<Memory> ReadMemory() { return ParseMeminfo(ReadFile("/proc/meminfo")); }

std::vector<Mount> ParseMounts(std::string_view text) {
  std::vector<Mount> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, dir, type;
    // Split first and unescape afterwards: a blank inside a name is still escaped here and cannot
    // break the fields apart.
    if (!(fields >> dev >> dir >> type)) continue;
    out.push_back(Mount{Unescape(dev), Unescape(dir), Unescape(type)});
  }
  return out;
}

std::vector<Mount> ReadMounts() { return ParseMounts(ReadFile("/proc/self/mounts")); }

std::optional<FsUsage> ReadDiskUsage(const std::string& mount_point) {
  struct statvfs st {};
  if (statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  const double frsize = static_cast<double>(st.f_frsize ? st.f_frsize : st.f_bsize);
  // f_bfree includes blocks reserved for root and f_bavail does not. With 100 blocks, 30 free and
  // 20 available, used is 70 and the percentage is 70 / (70 + 20), about 77.8.
  const double used = static_cast<double>(st.f_blocks - st.f_bfree) * frsize;
  FsUsage u;
  u.free = static_cast<double>(st.f_bavail) * frsize;
  u.used_percent = used + u.free > 0 ? used / (used + u.free) * 100 : 0;
  return u;
}

}  // namespace ferrow::monitor::prometheus::metrics
