/*
 * Unpacks each bus event into a typed status and passes it to a RunnerStatus; registration gives
 * each listener type its own topic and the same RunnerStatus.
 */
#include "monitor/status/listeners.h"

#include <string>

#include "log/log.h"

namespace ferrow::monitor::status {

void ReaderListener::Handle(const eventbus::Event& event) {
  // The pointer form of any_cast gives null for another payload type instead of throwing.
  const auto* s = std::any_cast<runtime::InputStatus>(&event.Data);
  if (!s) {
    log::Infof("listener: runtimeReader receive wrong data");
    return;
  }
  status_.PublishInputStatus(*s);
}

void SenderListener::Handle(const eventbus::Event& event) {
  const auto* s = std::any_cast<runtime::OutputStatus>(&event.Data);
  if (!s) {
    log::Infof("listener: runtimeSender receive wrong data");
    return;
  }
  status_.PublishOutputStatus(*s);
}

void RegisterListeners(eventbus::Center& center, RunnerStatus& status) {
  // The factories hold `status` by reference, so it must outlive `center`.
  center.Register([&status] { return std::make_unique<ReaderListener>(status); },
                  {eventbus::WithTopics({std::string(eventbus::kTopicRuntimeReader)})});
  center.Register([&status] { return std::make_unique<SenderListener>(status); },
                  {eventbus::WithTopics({std::string(eventbus::kTopicRuntimeSender)})});
}

}  // namespace ferrow::monitor::status
