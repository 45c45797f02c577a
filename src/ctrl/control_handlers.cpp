/*
 * Turns the parts of a control request into a status and a JSON body, without touching the HTTP
 * server. handleStop checks the peer before it decodes the body or signals the stop.
 */
#include "ctrl/control_handlers.h"

#include <fmt/format.h>

#include "ctrl/control_access.h"
#include "log/log.h"
#include "modules/response.h"
#include "utils/process.h"

namespace ferrow::ctrl {

ControlReply handleLiveness() {
  const modules::LivenessResponse reply{modules::kRespCodeSuccess, utils::HostName()};
  return {200, reply.ToJSON()};  // no content type: the body is the JSON text
}

ControlReply handleStop(handlerContent& content, std::string_view remote_addr, std::string_view body) {
  if (!isLoopbackAddress(remote_addr)) {
    log::Warnf("stop request from {} refused: only local callers may stop this process", remote_addr);
    return {403, {}};
  }
  std::string role;
  // The role is only used in the stop reason and the log, so a body that fails to decode leaves it
  // empty.
  if (auto r = modules::DecodeStopRequest(body); r) {
    role = r->source_role;
  } else {
    log::Errorf("read stop request body failed: {}", r.error());
  }
  // signalStop's result decides only whether the request is logged; the reply is 200 either way.
  if (content.signalStop(fmt::format("stop request through the control endpoint (role \"{}\")", role))) {
    log::Infof("stop requested through the control endpoint (role \"{}\")", role);
  }
  const modules::StopResponse reply{modules::kRespCodeSuccess, ""};
  return {200, reply.ToJSON()};
}

}  // namespace ferrow::ctrl
