#include "ctrl/process_settings.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/format.h"
#include "log/log.h"

namespace ferrow::ctrl {
namespace {

using std::chrono::milliseconds;

// The bounds of a test override: shorter periods would spin, longer ones
// would look like a hang to anyone who set one by mistake.
constexpr milliseconds kShortest{10};
constexpr milliseconds kLongest{3'600'000};

// One FERROW_TEST_* variable found in the environment.
struct Found {
  std::string name;
  std::string text;
  bool accepted = false;
  milliseconds value{0};         // when accepted
  milliseconds replaced{0};      // the default it replaces
};

// Guarded by foundMu().
std::vector<Found>& found() {
  static std::vector<Found> list;
  return list;
}
std::mutex& foundMu() {
  static std::mutex mu;
  return mu;
}

// Applies the variable `name` to `value` when it holds a whole number of
// milliseconds within the bounds; records what was found either way.
void Override(const char* name, milliseconds& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  std::lock_guard lock(foundMu());
  for (const auto& f : found()) {
    if (f.name == name) {  // read before (OffsetSettings is asked more than once)
      if (f.accepted) value = f.value;
      return;
    }
  }
  Found f{name, text, false, milliseconds(0), value};
  const std::string_view s(text);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (ec == std::errc() && end == s.data() + s.size() && ms >= kShortest.count() && ms <= kLongest.count()) {
    f.accepted = true;
    f.value = milliseconds(ms);
    value = f.value;
  }
  found().push_back(std::move(f));
}

}  // namespace

const ProcessSettings& Timing() {
  static const ProcessSettings settings = [] {
    ProcessSettings s;
    Override("FERROW_TEST_SUPERVISE_MS", s.supervise);
    Override("FERROW_TEST_DISK_CHECK_MS", s.diskCheck);
    Override("FERROW_TEST_ACK_TIMEOUT_MS", s.ackTimeout);
    Override("FERROW_TEST_DAEMON_WAIT_MS", s.daemonPortWait);
    Override("FERROW_TEST_DAEMON_RETRY_MS", s.daemonPortRetry);
    Override("FERROW_TEST_TRANSPORTER_WAIT_MS", s.transporterStartWait);
    Override("FERROW_TEST_PAUSE_MS", s.pause);
    Override("FERROW_TEST_FORCE_STOP_MS", s.stop.forceAfter);
    Override("FERROW_TEST_STOP_REPORT_MS", s.stop.reportEvery);
    Override("FERROW_TEST_STOP_GONE_MS", s.stop.goneWait);
    return s;
  }();
  return settings;
}

heapoffset::Settings OffsetSettings() {
  heapoffset::Settings s;
  Override("FERROW_TEST_OFFSET_EXPORT_MS", s.export_period);
  Override("FERROW_TEST_OFFSET_IDLE_MS", s.idle_after);
  return s;
}

void LogTestOverrides() {
  (void)Timing();
  (void)OffsetSettings();
  std::lock_guard lock(foundMu());
  for (const auto& f : found()) {
    if (f.accepted) {
      log::Warnf("test override {}={} in effect: {} instead of {}", f.name, f.text, log::FormatDuration(f.value),
                 log::FormatDuration(f.replaced));
    } else {
      log::Warnf("test override {}={} refused: not a whole number of milliseconds from {} to {}; {} stays",
                 f.name, log::Quote(f.text), log::FormatDuration(kShortest), log::FormatDuration(kLongest),
                 log::FormatDuration(f.replaced));
    }
  }
}

}  // namespace ferrow::ctrl
