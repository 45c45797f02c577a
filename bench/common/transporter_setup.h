// What a transporter sets up before its runners start, for the benchmarks
// that run one in their own process: the monitoring topics taken and dropped
// (the service's listeners are not there), the event bus, the outputs and the
// middlewares. Inputs and the offset kind stay each benchmark's own.
#pragma once

#include <memory>
#include <string>

#include "eventbus/eventbus.h"
#include "middleware/middleware.h"
#include "output/register.h"

namespace ferrow::bench {

inline void StartTransporterRegistries() {
  struct Drop : eventbus::QueueListener {
    void Handle(const eventbus::Event&) override {}
  };
  eventbus::Register([] { return std::make_unique<Drop>(); },
                     {eventbus::WithTopics({std::string(eventbus::kTopicRuntimeReader),
                                            std::string(eventbus::kTopicRuntimeSender),
                                            std::string(eventbus::kTopicAlert)})});
  eventbus::Start();
  output::RegisterBuiltins();
  middleware::RegisterAll();
}

}  // namespace ferrow::bench
