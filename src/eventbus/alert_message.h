#pragma once
// alert::Message: the payload of the "alertTopic" event.
//
// Publishers fill Msg only; the alert server sets extra from its settings.
// Kept beside the bus so that every publisher (runner, inputs, outputs,
// offsets) can send alerts without depending on the alert server.

#include <string>
#include <utility>

#include "eventbus/eventbus.h"
#include "sync/cancel_token.h"

namespace ferrow::alert {

struct Message {
  std::string Msg;
  std::string extra;

  const std::string& String() const { return Msg; }
  const std::string& Extra() const { return extra; }
};

}  // namespace ferrow::alert

namespace ferrow::eventbus {

// Publishes alert::Message{msg} on "alertTopic" of the process-wide center.
inline bool PublishAlert(std::string msg) {
  return Publish(NewEvent(kTopicAlert, alert::Message{std::move(msg), {}}));
}
inline bool PublishAlert(std::string msg, const sync::CancelToken& token) {
  return Publish(NewEvent(kTopicAlert, alert::Message{std::move(msg), {}}), token);
}

}  // namespace ferrow::eventbus
