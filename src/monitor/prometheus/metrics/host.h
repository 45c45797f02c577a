#pragma once
// Host figures read from /proc and statvfs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow::monitor::prometheus::metrics {

// User plus system CPU seconds used by this process so far.
double ProcessCpuSeconds();

struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};
std::optional<LoadAverage> ReadLoadAverage();

struct Memory {
  double total = 0;      // bytes
  double available = 0;  // bytes
  double UsedPercent() const { return total > 0 ? (total - available) / total * 100 : 0; }
};
// From a /proc/meminfo text (MemTotal, MemAvailable; MemFree+Buffers+Cached on
// kernels without MemAvailable).
std::optional<Memory> ParseMeminfo(std::string_view text);
std::optional<Memory> ReadMemory();

struct Mount {
  std::string device;
  std::string mount_point;
  std::string fs_type;
};
// Entries of a /proc/mounts text, with the octal escapes of names decoded.
std::vector<Mount> ParseMounts(std::string_view text);
std::vector<Mount> ReadMounts();

struct FsUsage {
  double free = 0;          // bytes available to unprivileged users
  double used_percent = 0;  // used / (used + free) * 100; 0 for an empty file system
};
std::optional<FsUsage> ReadDiskUsage(const std::string& mount_point);

}  // namespace ferrow::monitor::prometheus::metrics
