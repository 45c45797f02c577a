#pragma once
// Progress records published on the event bus and turned into throughput
// figures by the status task.
//
// InputStatus (topic "runtimeReader"): a reader's progress. index is a file's
// base name or "topic_<t>_partition_<p>"; size is the bytes available and
// offset the read position (-1 leaves either figure unchanged); batchSize is
// the bytes read since the previous report of that reader.
//
// OutputStatus (topic "runtimeSender"): one send attempt of a sender. index is
// "<runner name>_sender_<n>"; size the batch's bytes; success whether the
// batch counted as delivered.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "eventbus/eventbus.h"
#include "sync/cancel_token.h"

namespace ferrow::runtime {

using WallClock = std::chrono::system_clock;

struct InputStatus {
  std::string index;
  int64_t size = -1;
  int64_t batchSize = 0;
  WallClock::time_point publishTime{};
  int64_t offset = -1;
};

struct OutputStatus {
  std::string index;
  int64_t size = 0;
  bool success = false;
  WallClock::time_point publishTime{};
};

inline InputStatus NewInputStatus(std::string index, int64_t size, int64_t batch_size, int64_t offset) {
  return InputStatus{std::move(index), size, batch_size, WallClock::now(), offset};
}

inline OutputStatus NewOutputStatus(std::string index, int64_t size, bool success) {
  return OutputStatus{std::move(index), size, success, WallClock::now()};
}

// Wraps the status in an event of its topic and publishes it on the
// process-wide bus; gives up (false) when `token` fires while the bus is full.
inline bool PublishReaderStatus(InputStatus status, const sync::CancelToken& token) {
  return eventbus::Publish(eventbus::NewEvent(eventbus::kTopicRuntimeReader, std::move(status)), token);
}
inline bool PublishSenderStatus(OutputStatus status, const sync::CancelToken& token) {
  return eventbus::Publish(eventbus::NewEvent(eventbus::kTopicRuntimeSender, std::move(status)), token);
}

}  // namespace ferrow::runtime
