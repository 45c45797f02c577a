#pragma once
// The "alertTopic" listener: alert::Message payloads go to the alert server;
// other payloads are dropped with the info line "listener: alert receive wrong
// data". While the server delivers an alert this listener (and with it the
// bus dispatch) waits.

#include "alert/alert.h"
#include "eventbus/eventbus.h"

namespace ferrow::alert::listener {

class AlertListener : public eventbus::QueueListener {
 public:
  explicit AlertListener(Server& server) : server_(server) {}

 protected:
  void Handle(const eventbus::Event& event) override;

 private:
  Server& server_;
};

// Registers the listener on `center` (at program load, before the bus starts).
void Register(eventbus::Center& center = eventbus::DefaultCenter(), Server& server = DefaultServer());

}  // namespace ferrow::alert::listener
