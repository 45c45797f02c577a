#include "ctrl/process_settings.h"

#include <cstdlib>
#include <string>


namespace ferrow::ctrl {
namespace {

void Override(const char* name, std::chrono::milliseconds& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (end == nullptr || *end != '\0' || ms <= 0) return;
  value = std::chrono::milliseconds(ms);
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

}  // namespace ferrow::ctrl
