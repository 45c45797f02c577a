#pragma once
// What the control endpoints answer, apart from the HTTP server that carries
// them (control_server.cpp): a request's parts in, a status and body out.

#include <string>
#include <string_view>

#include "ctrl/stop_signal.h"

namespace ferrow::ctrl {

struct ControlReply {
  int status = 200;
  std::string body;
};

// GET /status and /stat: 200 {"code":0,"ip":"<host name>"}.
ControlReply handleLiveness();

// POST /stop from `remote_addr` with `body` (a StopRequest; a body that does
// not decode is logged and the stop goes on): 403 with no body unless the
// peer is on loopback; otherwise closes the stop signal and answers 200
// {"code":0,"ip":""}.
ControlReply handleStop(handlerContent& content, std::string_view remote_addr, std::string_view body);

}  // namespace ferrow::ctrl
