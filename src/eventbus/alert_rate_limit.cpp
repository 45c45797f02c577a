/*
 * Limits how many alerts of one (source, kind) pair pass per time window and counts the rest for a
 * summary. Admit decides on each alert, NextDue tells when a summary will be ready, and TakeDue
 * collects the summaries and drops expired windows. All three share the window map under one
 * mutex.
 */
#include "eventbus/alert_rate_limit.h"

#include <fmt/format.h>

#include <algorithm>

namespace ferrow::eventbus {

AlertRateLimit::AlertRateLimit(AlertLimitSettings settings) : settings_(settings) {}

void AlertRateLimit::Configure(AlertLimitSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
}

AlertRateLimit::Verdict AlertRateLimit::Admit(std::string_view source, std::string_view kind,
                                              Clock::time_point now) {
  std::lock_guard lock(mu_);
  key_.assign(source);
  // The NUL keeps pairs apart that would join to the same text, such as ("ab", "c") and ("a",
  // "bc").
  key_.push_back('\0');
  key_.append(kind);
  auto it = windows_.find(std::string_view(key_));
  if (it == windows_.end()) {
    it = windows_.emplace(key_, Window{std::string(source), std::string(kind), now, 0, 0}).first;
  } else if (now - it->second.start >= settings_.window) {
    Window& w = it->second;
    // The window ended before TakeDue collected it; its count moves to due_ so that reusing the
    // entry does not lose it.
    if (w.held > 0) due_.push_back(Summary{w.source, w.kind, w.held});
    w.start = now;
    w.sent = 0;
    w.held = 0;
  }
  Window& w = it->second;
  if (w.sent < settings_.max_per_window) {
    ++w.sent;
    return Verdict::kSend;
  }
  // With max_per_window 2, four alerts give kSend, kSend, kHoldFirst, kHold, and the summary says
  // "and 2 more". kHoldFirst marks the moment from which NextDue takes this window into account.
  return ++w.held == 1 ? Verdict::kHoldFirst : Verdict::kHold;
}

std::vector<AlertRateLimit::Summary> AlertRateLimit::TakeDue(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<Summary> out;
  out.swap(due_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    Window& w = it->second;
    if (now - w.start < settings_.window) {
      ++it;
      continue;
    }
    if (w.held > 0) out.push_back(Summary{w.source, w.kind, w.held});
    it = windows_.erase(it);  // the next alert of the pair opens a new window
  }
  return out;
}

std::optional<AlertRateLimit::Clock::time_point> AlertRateLimit::NextDue() const {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> next;
  // The earliest possible time means that a summary is already waiting; an empty result means that
  // nothing is held.
  if (!due_.empty()) return Clock::time_point::min();
  for (const auto& [key, w] : windows_) {
    if (w.held == 0) continue;
    const auto end = w.start + settings_.window;
    if (!next || end < *next) next = end;
  }
  return next;
}

std::string AlertRateLimit::SummaryText(const Summary& s) {
  return fmt::format("{}: {} … and {} more", s.source, s.kind, s.held);
}

}  // namespace ferrow::eventbus
