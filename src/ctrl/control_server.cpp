#include "ctrl/control_server.h"

namespace ferrow::ctrl {

// Placeholder until the routes are served.
struct ControlServer::Impl {};

ControlServer::ControlServer(handlerContent&, ControlRole, const configurations::FerrowConfig&)
    : impl_(std::make_unique<Impl>()) {}
ControlServer::~ControlServer() = default;
Status ControlServer::ListenAndServe(int64_t) { return Error("control endpoints not available in this build"); }
void ControlServer::Shutdown() {}

}  // namespace ferrow::ctrl
