#pragma once
// The process-wide logger.
//
// Every process role writes JSON lines ({"level","time","message"} in that order)
// to its own size-rotated file under <executable dir>/log/; the C* variants also
// write a human-readable line to standard output. Logging never fails towards its
// caller, and a message below the minimum level is never formatted.
//
// Messages use fmt's "{}" placeholders; the helpers of log/format.h render the
// forms the messages rely on (quoted texts, durations, booleans).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ferrow::log {

enum class Level : int { Trace = 0, Debug, Info, Warn, Error, Fatal, Panic, Disabled };

// Parses a level name without regard to case ("WARN" is warn). Unknown -> nullopt.
std::optional<Level> ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// The `log` record of the configuration. Zero or empty fields take the defaults
// of Configure: 7 days, 100 MB, 30 backups, "info".
struct Config {
  int64_t max_age = 0;      // days
  int64_t max_size = 0;     // megabytes
  int64_t max_backups = 0;  // files
  std::string level;
  std::string filename;     // not a key; set by Configure

  bool operator==(const Config&) const = default;
};

// Complete settings of one logger (defaults already applied).
struct Settings {
  std::string filename;
  int64_t max_size_mb = 100;
  int64_t max_backups = 30;
  int64_t max_age_days = 7;
  std::string level = "info";
};

class Logger;

// Installs a new process-wide logger writing to <exec dir>/log/<name>.log
// (ferrow.log when name is empty). `config` may be null.
void Configure(const Config* config, std::string_view name);

// Builds a logger from settings and sets the process-wide minimum level.
std::shared_ptr<Logger> New(const Settings& settings);

// Replaces the process-wide logger; safe while other threads log.
void Install(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> Current();

// Directory of the running executable.
std::string GetExecRootDir();

bool Enabled(Level level);
void SetMinLevel(Level level);
Level MinLevel();

// Writes one formatted message; used by the helpers below.
void Emit(Level level, bool console, std::string_view message);

namespace detail {
template <typename... Args>
inline void Log(Level level, bool console, fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled(level)) return;
  try {
    fmt::memory_buffer buf;
    fmt::vformat_to(std::back_inserter(buf), format, fmt::make_format_args(args...));
    Emit(level, console, std::string_view(buf.data(), buf.size()));
  } catch (...) {
    // Logging never fails towards its caller.
  }
}
}  // namespace detail

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... a) { detail::Log(Level::Debug, false, f, std::forward<Args>(a)...); }
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... a) { detail::Log(Level::Info, false, f, std::forward<Args>(a)...); }
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... a) { detail::Log(Level::Warn, false, f, std::forward<Args>(a)...); }
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... a) { detail::Log(Level::Error, false, f, std::forward<Args>(a)...); }
template <typename... Args>
void CInfof(fmt::format_string<Args...> f, Args&&... a) { detail::Log(Level::Info, true, f, std::forward<Args>(a)...); }
template <typename... Args>
void CWarnf(fmt::format_string<Args...> f, Args&&... a) { detail::Log(Level::Warn, true, f, std::forward<Args>(a)...); }
template <typename... Args>
void CErrorf(fmt::format_string<Args...> f, Args&&... a) { detail::Log(Level::Error, true, f, std::forward<Args>(a)...); }

inline void Debug(std::string_view v) { if (Enabled(Level::Debug)) Emit(Level::Debug, false, v); }
inline void Info(std::string_view v) { if (Enabled(Level::Info)) Emit(Level::Info, false, v); }
inline void Error(std::string_view v) { if (Enabled(Level::Error)) Emit(Level::Error, false, v); }

}  // namespace ferrow::log
