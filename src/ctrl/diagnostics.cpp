/*
 * Builds plain-text reports about the running process. A fixed table pairs each route name with
 * its description and render function, and the index page is generated from that same table, so
 * the two cannot disagree. Each render function reads its data afresh when called, from
 * /proc/self, the allocator or build constants, and returns one string. Because /proc can change
 * during a read, entries that cannot be read are skipped or shown with a placeholder instead of
 * failing the whole report.
 */
#include "ctrl/diagnostics.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "ferrow_version.h"
#include "log/format.h"
#include "utils/process.h"

namespace ferrow::ctrl::diagnostics {

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
  // Streams to end of file instead of asking for the size first, because /proc files report a size
  // of 0. A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The fields of a /proc stat line after "pid (comm)"; the name may hold
// spaces and parentheses, so the split starts after the last ')'.
std::vector<std::string_view> statFields(std::string_view stat) {
  // The returned views point into the caller's buffer, which must outlive them. For "42 (a) b) S
  // 1" the result is "S", "1": index 0 is stat's field 3, so field n sits at index n - 3. Without
  // a ')' the result is empty.
  std::vector<std::string_view> out;
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    const auto start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    stat.remove_prefix(start);
    // The last field may have no separator after it; find_first_of then gives npos, which min cuts
    // to the remaining length.
    const auto end = std::min(stat.find_first_of(" \n"), stat.size());
    out.push_back(stat.substr(0, end));
    stat.remove_prefix(end);
  }
  return out;
}

// Case matters: "T" is stopped, while "t" is stopped by a tracer.
std::string_view stateName(std::string_view code) {
  if (code == "R") return "running";
  if (code == "S") return "sleeping";
  if (code == "D") return "disk sleep";
  if (code == "T") return "stopped";
  if (code == "t") return "tracing stop";
  if (code == "Z") return "zombie";
  if (code == "X") return "dead";
  if (code == "I") return "idle";
  return "unknown";
}

// Seconds since this process started, from /proc (-1 when unreadable).
double uptimeSeconds() {
  const std::string stat = readFile("/proc/self/stat");  // the fields below point into it
  const auto fields = statFields(stat);
  // Covers an unreadable file, which yields no fields, as well as a short line, before index 19 is
  // used.
  if (fields.size() < 20) return -1;
  unsigned long long start_ticks = 0;
  const auto f = fields[19];  // starttime, field 22 of stat
  if (std::from_chars(f.data(), f.data() + f.size(), start_ticks).ec != std::errc()) return -1;
  const double system_up = std::strtod(readFile("/proc/uptime").c_str(), nullptr);
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  // The start time counts clock ticks since boot: with 100 ticks per second, a start at 450000 and
  // a system uptime of 5000 s give 5000 - 4500 = 500 s.
  return std::max(0.0, system_up - static_cast<double>(start_ticks) / static_cast<double>(ticks));
}

}  // namespace

const std::vector<Report>& Reports() {
  // Built once, on the first call. The row order is the index order, and a new report needs a row
  // here to be listed.
  static const std::vector<Report> reports = {
      {"threads", "threads of the process with their names and states", &Threads},
      {"memory", "virtual and resident memory of the process and allocator statistics", &Memory},
      {"fd", "open file descriptors and what they refer to", &OpenFiles},
      {"build", "version, compiler, pid and uptime", &BuildInfo},
  };
  return reports;
}

std::string Index(std::string_view prefix) {
  std::string out = fmt::format("{}/\n\n", prefix);
  for (const auto& r : Reports()) out += fmt::format("{}/{}\t{}\n", prefix, r.name, r.description);
  return out;
}

std::string Threads() {
  struct Row {
    long tid;
    std::string name;
    std::string state;
  };
  std::vector<Row> rows;
  std::error_code ec;
  // The error_code overloads keep a /proc failure from throwing; an error ends the loop and the
  // rows gathered so far are still printed.
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string tid_text = it->path().filename().string();
    // comm ends with a newline, which would split the table row if it were kept.
    Row row{std::strtol(tid_text.c_str(), nullptr, 10), trimEnd(readFile(it->path() / "comm")), "?"};
    const std::string stat = readFile(it->path() / "stat");
    const auto fields = statFields(stat);
    if (!fields.empty()) row.state = fmt::format("{} ({})", fields[0], stateName(fields[0]));
    if (row.tid > 0) rows.push_back(std::move(row));  // a thread that ended meanwhile is left out
  }
  // Directory order is unspecified, so rows are sorted by number, which puts 9 before 10 where a
  // text sort would not.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.tid < b.tid; });
  std::string out = fmt::format("threads: {}\n\n{:<10} {:<18} {}\n", rows.size(), "tid", "name", "state");
  for (const auto& r : rows) out += fmt::format("{:<10} {:<18} {}\n", r.tid, r.name, r.state);
  return out;
}

std::string Memory() {
  std::string out = "process (/proc/self/status):\n";
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test:
    // "VmRSS:" and "RssAnon:" pass, "Name:" does not.
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0) out += line + "\n";
  }
  // mallinfo2 has size_t counters; the int fields of the older mallinfo wrap on large heaps.
  const struct mallinfo2 mi = mallinfo2();
  out += "\nallocator (mallinfo2):\n";
  out += fmt::format("arena:     {} bytes obtained from the system (main arena)\n", mi.arena);
  out += fmt::format("hblkhd:    {} bytes in {} mapped regions\n", mi.hblkhd, mi.hblks);
  out += fmt::format("uordblks:  {} bytes in use\n", mi.uordblks);
  out += fmt::format("fordblks:  {} bytes free in {} chunks\n", mi.fordblks, mi.ordblks);
  out += fmt::format("keepcost:  {} bytes releasable from the top\n", mi.keepcost);
  return out;
}

std::string OpenFiles() {
  struct Row {
    long fd;
    std::string target;
  };
  std::vector<Row> rows;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which the loop condition tests: one unreadable link skips its own entry
    // without ending the listing.
    std::error_code link_ec;
    auto target = fs::read_symlink(it->path(), link_ec);
    if (link_ec) continue;  // closed meanwhile (the directory listing's own descriptor among them)
    rows.push_back({std::strtol(it->path().filename().c_str(), nullptr, 10), target.string()});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.fd < b.fd; });
  std::string out = fmt::format("open files: {}\n\n", rows.size());
  for (const auto& r : rows) out += fmt::format("{:<6} {}\n", r.fd, r.target);
  return out;
}

std::string BuildInfo() {
  std::string out;
  out += fmt::format("version:    {}\n", build::kVersion);
#if defined(__clang__)
  // Clang defines __GNUC__ too, so its own macro has to be tested first.
  out += fmt::format("compiler:   clang {}\n", __clang_version__);
#elif defined(__GNUC__)
  out += fmt::format("compiler:   gcc {}\n", __VERSION__);
#else
  out += "compiler:   unknown\n";
#endif
  out += fmt::format("c++:        {}\n", __cplusplus);
  out += fmt::format("pid:        {}\n", getpid());
  out += fmt::format("executable: {}\n", utils::ExecPath());
  const double up = uptimeSeconds();
  // Negative means the start time could not be determined; otherwise seconds become whole
  // milliseconds, 12.5 giving 12500.
  if (up >= 0) {
    out += fmt::format("uptime:     {}\n",
                       log::FormatDuration(std::chrono::milliseconds(static_cast<int64_t>(up * 1000))));
  } else {
    out += "uptime:     unknown\n";
  }
  return out;
}

}  // namespace ferrow::ctrl::diagnostics
