#pragma once
// file::Reporting: where the file source reports to.
//
// Reader progress goes to topic "runtimeReader" (runtime::InputStatus, turned
// into throughput figures), failures to "alertTopic". The source and its
// readers only call these callbacks; WithBusDefaults fills the unset ones
// with publishers on the process-wide event bus, which is what the
// transporter wants, while tests and tools may keep what is reported.

#include <functional>
#include <string>
#include <string_view>

#include "core/runtime/status.h"
#include "sync/cancel_token.h"

namespace ferrow::input::file {

struct Reporting {
  // Gives up when `token` fires while the receiver is full.
  std::function<void(runtime::InputStatus status, const sync::CancelToken& token)> progress;
  // Never waits; `source` is the data source's app_id.
  std::function<void(std::string_view source, std::string text)> alert;
};

// `reporting` with every unset callback publishing on the process-wide bus.
Reporting WithBusDefaults(Reporting reporting);

}  // namespace ferrow::input::file
