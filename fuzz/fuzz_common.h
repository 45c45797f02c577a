#pragma once
// Shared by the fuzz targets: quiet logging and a check that ends the run
// with a message when a property of the code under test does not hold.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "log/log.h"

namespace ferrow::fuzz {

// Nothing is formatted or written for log lines: the run measures the code
// under test, not the logger.
inline void QuietLogs() { log::SetMinLevel(log::Level::Disabled); }

// Aborts (libFuzzer keeps the input) when `ok` is false.
inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view AsText(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ferrow::fuzz
