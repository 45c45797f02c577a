// Sensors event decoding. A line that decodes must be JSON, and its "Data"
// (when given) standard Base64 text with padding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "configurations/records.h"
#include "fuzz_common.h"
#include "middleware/sensor/sensor.h"

using ferrow::fuzz::Check;

namespace {

// Base64 as RFC 4648 writes it, line breaks (CR, LF) allowed anywhere.
bool IsPaddedBase64(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    if (c == '=') {
      ++pad;
      continue;
    }
    if (!alphabet || pad > 0) return false;
  }
  return pad <= 2;
}

std::unique_ptr<ferrow::middleware::sensor::SensorMid> g_mid;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ferrow::fuzz::QuietLogs();
  ferrow::configurations::DataSourceConfig cfg;
  cfg.type = "file";
  g_mid = std::make_unique<ferrow::middleware::sensor::SensorMid>(
      cfg, [](std::string_view) -> ferrow::Result<int64_t> { return int64_t{0}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = ferrow::fuzz::AsText(data, size);
  const ferrow::Bytes content = ferrow::Bytes::Copy(line);
  ferrow::middleware::sensor::ContentData out;
  if (!g_mid->Decode(content, out).ok()) return 0;
  Check(ferrow::fuzz::JsonGrammar::Accepts(line), "a line that decodes is JSON", line);
  Check(IsPaddedBase64(out.Data), "\"Data\" is Base64", out.Data);
  return 0;
}
