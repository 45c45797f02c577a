/*
 * Forwards alert events from the bus to a server held by reference, which must outlive the
 * registered factory.
 */
#include "alert/listener/listener.h"

#include <string>

#include "log/log.h"

namespace ferrow::alert::listener {

void AlertListener::Handle(const eventbus::Event& event) {
  // The pointer form of any_cast gives null on a type mismatch.
  const auto* msg = std::any_cast<Message>(&event.Data);
  if (!msg) {
    log::Infof("listener: alert receive wrong data");
    return;
  }
  server_.Publish(*msg);
}

void Register(eventbus::Center& center, Server& server) {
  center.Register([&server] { return std::make_unique<AlertListener>(server); },
                  {eventbus::WithTopics({std::string(eventbus::kTopicAlert)})});
}

}  // namespace ferrow::alert::listener
