#pragma once
// Event-bus listeners that feed the throughput status: "runtimeReader" carries
// runtime::InputStatus, "runtimeSender" runtime::OutputStatus. Other payloads
// are dropped with an info line. Each listener waits while the status task's
// queue is full, so a stopped status task (or none) holds the bus up, as every
// listener does.

#include "eventbus/eventbus.h"
#include "monitor/status/status.h"

namespace ferrow::monitor::status {

class ReaderListener : public eventbus::QueueListener {
 public:
  explicit ReaderListener(RunnerStatus& status) : status_(status) {}

 protected:
  void Handle(const eventbus::Event& event) override;

 private:
  RunnerStatus& status_;
};

class SenderListener : public eventbus::QueueListener {
 public:
  explicit SenderListener(RunnerStatus& status) : status_(status) {}

 protected:
  void Handle(const eventbus::Event& event) override;

 private:
  RunnerStatus& status_;
};

// Registers both listeners on `center` (at program load, before the bus starts).
void RegisterListeners(eventbus::Center& center = eventbus::DefaultCenter(), RunnerStatus& status = DefaultStatus());

}  // namespace ferrow::monitor::status
