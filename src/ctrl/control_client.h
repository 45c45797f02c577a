#pragma once
// Client operations against the control endpoints of the local daemon and
// transporter. They never raise: failures are logged and reported as false.
// They use no proxy (the endpoints are local).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "configurations/records.h"

namespace ferrow::ctrl {

struct ControlClientSettings {
  // Connect, send and receive time-out of one request.
  std::chrono::milliseconds timeout{30'000};
  // Attempts of checkLiveness, without pause between them.
  int livenessAttempts = 3;
  // When set, no request outlasts it: each request's time-out is cut to the
  // time left, and none is sent once it has passed (the stop procedure keeps
  // its forced-stop deadline this way).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// POSTs a stop request with `role` ("d", "t" or "") to localhost at the port
// recorded in `portFile`. False without sending anything when the file holds
// no port greater than 1, or when no response came; true for any response.
bool callStopAPI(const std::string& portFile, const std::string& role);
bool callStopAPI(const std::string& portFile, const std::string& role, const ControlClientSettings& settings);
// The same request to localhost:port; false when port <= 1 or no response came.
bool callStopAPIPort(int64_t port, const std::string& role);
bool callStopAPIPort(int64_t port, const std::string& role, const ControlClientSettings& settings);

// GET <server's control URL>/status, up to three attempts; true on the first
// status 200.
bool checkLiveness(const configurations::Server& server);
bool checkLiveness(const configurations::Server& server, const ControlClientSettings& settings);
// checkLiveness of the control endpoint at localhost:port.
bool checkLocalLiveness(int64_t port);
bool checkLocalLiveness(int64_t port, const ControlClientSettings& settings);

// The number in a port or pid file; -1 when it is missing or holds no number.
int64_t readPort(const std::string& numberFile);

}  // namespace ferrow::ctrl
