#pragma once
// Renderings that messages rely on, so that every message reads the same
// wherever it is produced:
//   Quote("a\"b")        -> "\"a\\\"b\""   (a double-quoted, escaped text)
//   FormatDuration(90s)  -> "1m30s", 100ms -> "100ms", 0 -> "0s"
//   Bool(true)           -> "true"

#include <chrono>
#include <string>
#include <string_view>

namespace ferrow::log {

std::string Quote(std::string_view text);
std::string FormatDuration(std::chrono::nanoseconds d);
inline std::string_view Bool(bool b) { return b ? "true" : "false"; }

// Escapes text for the inside of a JSON string (no surrounding quotes).
void AppendJsonEscaped(std::string& out, std::string_view text);

}  // namespace ferrow::log
