/*
 * Lets a caller supply some callbacks and leave the rest null: those already set pass through
 * unchanged, and each null one gets a lambda that publishes on the bus.
 */
#include "input/file/reporting.h"

#include "eventbus/alert_message.h"

namespace ferrow::input::file {

Reporting WithBusDefaults(Reporting reporting) {
  if (!reporting.progress) {
    reporting.progress = [](runtime::InputStatus status, const sync::CancelToken& token) {
      runtime::PublishReaderStatus(std::move(status), token);
    };
  }
  if (!reporting.alert) {
    reporting.alert = [](std::string_view source, std::string text) {
      eventbus::PublishAlert(source, "reader", std::move(text));
    };
  }
  return reporting;
}

}  // namespace ferrow::input::file
