/*
 * Checks one line's text and, if it is invalid UTF-8, builds a repaired copy, counts it and
 * decides whether its file is due an alert. Valid text returns before any shared state is touched.
 */
#include "runner/utf8_repair.h"

#include <fmt/format.h>

#include "log/log.h"
#include "middleware/json.h"
#include "utils/prometheus/metrics.h"

namespace ferrow::runner {

namespace {
// Files alerted about are forgotten once their window passed and this many are kept.
constexpr size_t kPruneAbove = 1024;
}  // namespace

Utf8Repair::Utf8Repair(std::string app_id, Clock::duration alert_every, AlertFn alert)
    : app_id_(std::move(app_id)), alert_every_(alert_every), alert_(std::move(alert)) {}

std::optional<Bytes> Utf8Repair::Repair(const Bytes& content, const offset::Result& origin) {
  const std::string_view text = content.view();
  if (middleware::json::ValidUtf8(text)) return std::nullopt;
  // Held until return, so it also covers the alert callback, which must not call Repair on this
  // object.
  std::lock_guard lock(mu_);
  scratch_.clear();
  const size_t replaced = middleware::json::RepairUtf8(text, scratch_);
  Bytes fixed = Bytes::Copy(scratch_);
  utils::prometheus::AddInvalidUtf8Count(app_id_);

  const std::string_view file = offset::KeyView(origin.Index);
  log::Debugf("appid[{}] file[{}] range[{}-{}]: {} invalid UTF-8 sequences replaced by U+FFFD", app_id_, file,
              origin.Offset, origin.Offset + origin.Size, replaced);
  const auto now = Clock::now();
  auto it = last_alert_.find(std::string(file));
  // A suppressed line leaves the stored time alone, so the window runs from the last alert: with
  // 60 s, alerts at 0 and 61 but not at 59.
  if (it != last_alert_.end() && now - it->second < alert_every_) return fixed;
  if (it == last_alert_.end()) {
    // Only a new file triggers pruning, and entries still inside their window stay, even above the
    // threshold.
    if (last_alert_.size() >= kPruneAbove) {
      std::erase_if(last_alert_, [&](const auto& e) { return now - e.second >= alert_every_; });
    }
    it = last_alert_.emplace(std::string(file), now).first;
  }
  it->second = now;
  std::string msg = fmt::format("file[{}] holds text that is not valid UTF-8: range[{}-{}] delivered with {} invalid "
                       "sequences replaced by U+FFFD",
                       file, origin.Offset, origin.Offset + origin.Size, replaced);
  log::Warnf("appid[{}] {}", app_id_, msg);
  if (alert_) alert_(std::move(msg));
  return fixed;
}

}  // namespace ferrow::runner
