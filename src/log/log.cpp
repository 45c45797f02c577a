/*
 * Turns a level and a message into one JSON line for the rotating file and, on request, a short
 * line for standard output. Emit takes the process-wide logger from Current and calls its Write,
 * which builds the JSON line before handing it to the file writer. The logger in use is a shared
 * pointer behind a mutex, while the minimum level is a separate atomic, so a level check takes no
 * lock. Configure builds a logger with New and puts it in place with Install; a message that comes
 * before that makes Current build a default one.
 */
#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "log/format.h"
#include "log/logger.h"

namespace ferrow::log {
namespace {

std::atomic<int> g_min_level{static_cast<int>(Level::Info)};
// Guarded by a plain mutex rather than std::atomic<std::shared_ptr>: the
// exchange is rare, and the lock keeps thread sanitizers able to follow it.
std::mutex g_current_mu;
std::shared_ptr<Logger> g_current;

// Indexed by the numeric value of Level, like the two tables below, so all three must follow the
// order of the enum. ParseLevel also turns an index back into a Level.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic", "disabled"};
constexpr std::string_view kConsoleTags[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "PNC", "???"};
constexpr std::string_view kConsoleColors[] = {"\x1b[35m", "\x1b[33m", "\x1b[32m", "\x1b[31m",
                                              "\x1b[1m\x1b[31m", "\x1b[1m\x1b[31m", "\x1b[1m\x1b[31m", ""};

// RFC 3339 local time with whole seconds and the UTC offset ("Z" for UTC).
void AppendRfc3339(std::string& out, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out += buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  const char sign = off < 0 ? '-' : '+';
  // With the sign taken off, division and remainder work on a positive number: -12600 gives '-',
  // 03 and 30, so "-03:30".
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  out += buf;
}

// One JSON line of the log file.
std::string FileLine(Level level, std::time_t now, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 64);
  line += R"({"level":")";
  line += LevelName(level);
  line += R"(","time":")";
  AppendRfc3339(line, now);
  line += R"(","message":")";
  AppendJsonEscaped(line, message);
  line += "\"}\n";
  return line;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string_view LevelName(Level level) { return kLevelNames[static_cast<int>(level)]; }

bool Enabled(Level level) {
  // Disabled is the highest value, so as the minimum it shuts out the other levels; the first test
  // also refuses a message sent at Disabled itself.
  return level != Level::Disabled && static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}
void SetMinLevel(Level level) { g_min_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level MinLevel() { return static_cast<Level>(g_min_level.load(std::memory_order_relaxed)); }

Logger::Logger(std::unique_ptr<RotatingFileWriter> file, bool console_colors)
    : file_(std::move(file)), console_colors_(console_colors) {
  // The notice is a JSON line too, so the file keeps one object per line. The writer calls this
  // with its lock held, so it must not log or call back into the writer.
  file_->SetDropNotice([](uint64_t dropped) {
    return FileLine(Level::Warn, std::time(nullptr),
                    std::to_string(dropped) + " log lines were dropped: the log file could not be written");
  });
}

void Logger::Write(Level level, bool console, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  file_->Write(FileLine(level, now, message));
  if (!console) return;

  std::tm tm{};
  localtime_r(&now, &tm);
  char clock[16];
  std::strftime(clock, sizeof clock, "%I:%M%p", &tm);
  const char* kitchen = clock[0] == '0' ? clock + 1 : clock;  // "3:04PM"
  std::string out;
  out.reserve(message.size() + 32);
  const auto idx = static_cast<int>(level);
  if (console_colors_) {
    out += "\x1b[90m";
    out += kitchen;
    out += "\x1b[0m ";
    out += kConsoleColors[idx];
    out += kConsoleTags[idx];
    out += "\x1b[0m ";
  } else {
    out += kitchen;
    out += ' ';
    out += kConsoleTags[idx];
    out += ' ';
  }
  out += message;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::shared_ptr<Logger> New(const Settings& settings) {
  // This changes the level of the whole process, even if the returned logger is never installed.
  // An unknown name gives info.
  SetMinLevel(ParseLevel(settings.level).value_or(Level::Info));
  // Bounded so that the byte count cannot overflow whatever a caller passes.
  const int64_t max_size_mb = std::clamp<int64_t>(settings.max_size_mb, 1, int64_t{1} << 20);
  auto writer = std::make_unique<RotatingFileWriter>(settings.filename, max_size_mb * 1024 * 1024,
                                                     settings.max_backups, settings.max_age_days);
  return std::make_shared<Logger>(std::move(writer), ::isatty(STDOUT_FILENO) == 1);
}

void Install(std::shared_ptr<Logger> logger) {
  std::shared_ptr<Logger> old;
  {
    std::lock_guard lock(g_current_mu);
    old = std::exchange(g_current, std::move(logger));
  }
  // `old` closes its file here, outside the lock, once no writer holds it.
}

std::shared_ptr<Logger> Current() {
  {
    std::lock_guard lock(g_current_mu);
    if (g_current) return g_current;
  }
  // Nothing configured yet: fall back to <exec dir>/log/ferrow.log once.
  Settings settings;
  settings.filename = GetExecRootDir() + "/log/ferrow.log";
  // New sets the minimum level from the settings, so the present one is passed through; otherwise
  // the fallback would undo an earlier SetMinLevel.
  settings.level = LevelName(MinLevel());
  auto fresh = New(settings);
  std::lock_guard lock(g_current_mu);
  // The fallback is built without the lock, so two threads may each build one. The first to get
  // here wins and the other takes that logger too.
  if (!g_current) g_current = std::move(fresh);
  return g_current;
}

void Configure(const Config* config, std::string_view name) {
  Settings settings;
  if (config != nullptr) {
    // Zero keeps the default, but a negative age or backup count passes through and switches that
    // limit off in the writer. A negative size ends up as 1 MB in New.
    if (config->max_age != 0) settings.max_age_days = config->max_age;
    if (config->max_size != 0) settings.max_size_mb = config->max_size;
    if (config->max_backups != 0) settings.max_backups = config->max_backups;
    if (!config->level.empty()) settings.level = config->level;
  }
  settings.filename = GetExecRootDir() + "/log/" + (name.empty() ? std::string("ferrow") : std::string(name)) + ".log";
  Install(New(settings));
}

std::string GetExecRootDir() {
  // Worked out once, on the first call, so a later change of the working directory does not move
  // the logs even when the fallback below was used.
  static const std::string dir = [] {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec).string() : exe.parent_path().string();
  }();
  return dir;
}

void Emit(Level level, bool console, std::string_view message) {
  try {
    Current()->Write(level, console, message);
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

}  // namespace ferrow::log
