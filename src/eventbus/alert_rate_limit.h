#pragma once
// AlertRateLimit: at most `max_per_window` alerts per (source, kind) in a
// window that opens with the first alert of that pair; the rest are held back
// and counted. When a window that held alerts back ends, one summary stands
// for them ("<source>: <kind> … and N more"), so a flood of one failure (a
// file full of malformed lines) reaches the operator as a few alerts and a
// count instead of thousands of webhook calls.
//
// Pure bookkeeping under one mutex: the caller supplies the time and
// publishes what it is told to. The event bus applies it before an alert is
// queued and publishes the summaries when they fall due.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow::eventbus {

struct AlertLimitSettings {
  int64_t max_per_window = 10;  // alert.max_per_minute
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
};

class AlertRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    kSend,       // publish it
    kHold,       // held back, counted for the summary
    kHoldFirst,  // held back, the first of its window: a summary is now pending
  };

  struct Summary {
    std::string source;
    std::string kind;
    int64_t held = 0;
  };

  explicit AlertRateLimit(AlertLimitSettings settings = {});
  void Configure(AlertLimitSettings settings);

  Verdict Admit(std::string_view source, std::string_view kind, Clock::time_point now);
  // The summaries of the windows that ended by `now` and held alerts back;
  // each is returned once.
  std::vector<Summary> TakeDue(Clock::time_point now);
  // When the earliest pending summary falls due (none: nothing held back).
  std::optional<Clock::time_point> NextDue() const;

  // "<source>: <kind> … and N more"
  static std::string SummaryText(const Summary& s);

 private:
  struct Window {
    std::string source;
    std::string kind;
    Clock::time_point start;
    int64_t sent = 0;
    int64_t held = 0;
  };

  mutable std::mutex mu_;
  AlertLimitSettings settings_;
  std::map<std::string, Window, std::less<>> windows_;  // key: source '\0' kind
  std::vector<Summary> due_;  // windows that ended while a new alert reopened them
  std::string key_;           // reused lookup key (under mu_)
};

}  // namespace ferrow::eventbus
