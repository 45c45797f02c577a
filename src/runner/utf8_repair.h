#pragma once
// runner::Utf8Repair: lines that are not valid UTF-8 are delivered with every
// invalid sequence replaced by U+FFFD, not rejected as malformed.
//
// A valid line costs nothing: the runner asks only about a line the
// middlewares rejected (their JSON parse validates UTF-8 anyway), or, with a
// parser plugin, about each line before the station packs it. A repaired
// line counts in ferrow2_invalid_utf8_lines_total{appid}, and each file (index
// key) raises at most one alert per `alert_every`.
//
// Safe to call from several tasks (the bookkeeping of the slow path is locked).

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "offset/result.h"
#include "utils/bytes.h"

namespace ferrow::runner {

class Utf8Repair {
 public:
  using Clock = std::chrono::steady_clock;
  using AlertFn = std::function<void(std::string text)>;

  Utf8Repair(std::string app_id, Clock::duration alert_every, AlertFn alert);

  // The repaired content of `content` (a line of `origin`'s file), or nothing
  // when it is valid UTF-8.
  std::optional<Bytes> Repair(const Bytes& content, const offset::Result& origin);

 private:
  std::string app_id_;
  Clock::duration alert_every_;
  AlertFn alert_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_alert_;  // per index key
  std::string scratch_;
};

}  // namespace ferrow::runner
