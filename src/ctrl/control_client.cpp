#include "ctrl/control_client.h"

#include "log/log.h"
#include "utils/number_file.h"

namespace ferrow::ctrl {

int64_t readPort(const std::string& numberFile) {
  auto n = utils::ReadNumberFromFile(numberFile);
  return n ? *n : -1;
}

// Placeholders until the control endpoints are served.
bool callStopAPI(const std::string& portFile, const std::string& role) {
  return callStopAPIPort(readPort(portFile), role);
}

bool callStopAPIPort(int64_t port, const std::string& role) {
  if (port <= 1) return false;
  log::Debugf("control endpoint not available in this build: stop request (role \"{}\") to port {} not sent", role,
             port);
  return false;
}

bool checkLiveness(const configurations::Server& /*server*/) { return false; }

bool checkLocalLiveness(int64_t port) {
  configurations::Server server;
  server.host = "localhost";
  server.daemon_port = port;
  return checkLiveness(server);
}

}  // namespace ferrow::ctrl
