/*
 * Sends stop requests and liveness probes to the control endpoints over HTTP. The callStopAPI
 * forms read a port from a file and end in callStopAPIPort, while the local liveness check builds
 * a server record and ends in checkLiveness. Both paths ask requestTimeout for their time limit
 * before sending, so a shared deadline holds across requests. Exceptions from the HTTP client are
 * caught here and become a logged failure.
 */
#include "ctrl/control_client.h"

#include <httplib.h>

#include <algorithm>
#include <optional>

#include "log/log.h"
#include "modules/response.h"
#include "utils/number_file.h"

namespace ferrow::ctrl {

namespace {

void applyTimeouts(httplib::Client& client, std::chrono::milliseconds timeout) {
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
}

// The time-out of the next request: the configured one, cut to what is left
// before the deadline; nullopt when the deadline has passed. The connect, the
// write and the read each get it, so a request may take up to three times
// the value: the cut leaves a third of the time left to each.
std::optional<std::chrono::milliseconds> requestTimeout(const ControlClientSettings& settings) {
  // Without a deadline the configured value is used as it is.
  if (!settings.deadline) return settings.timeout;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*settings.deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) return std::nullopt;
  // With 900 ms left each phase gets 300 ms; with 2 ms left the division gives 0, which is raised
  // to 1 ms. settings.timeout must be at least 1 ms, because std::clamp needs its lower bound not
  // to exceed the upper.
  return std::clamp(left / 3, std::chrono::milliseconds(1), settings.timeout);
}

}  // namespace

// The -1 for an unreadable file needs no check by the callers here: callStopAPIPort turns down
// ports up to 1.
int64_t readPort(const std::string& numberFile) {
  auto n = utils::ReadNumberFromFile(numberFile);
  return n ? *n : -1;
}

bool callStopAPI(const std::string& portFile, const std::string& role) {
  return callStopAPIPort(readPort(portFile), role);
}

bool callStopAPI(const std::string& portFile, const std::string& role, const ControlClientSettings& settings) {
  return callStopAPIPort(readPort(portFile), role, settings);
}

bool callStopAPIPort(int64_t port, const std::string& role) { return callStopAPIPort(port, role, {}); }

bool callStopAPIPort(int64_t port, const std::string& role, const ControlClientSettings& settings) {
  // Returns without logging, as a missing port file also ends here through readPort's -1.
  if (port <= 1) return false;
  const std::string url = fmt::format("http://localhost:{}", port);
  const modules::StopRequest request{"", role};
  const std::string body = request.ToJSON();
  // A number above the TCP range is logged, unlike the case above: 70000 gives an error line and
  // false.
  if (port > 65535) {
    log::Errorf("cannot create stop http request {}", fmt::format("invalid port {} in \"{}/stop\"", port, url));
    return false;
  }
  const auto timeout = requestTimeout(settings);
  if (!timeout) return false;
  try {
    httplib::Client client(url);
    if (!client.is_valid()) {
      log::Errorf("cannot create stop http request {}", fmt::format("invalid url \"{}/stop\"", url));
      return false;
    }
    applyTimeouts(client, *timeout);
    auto res = client.Post("/stop", body, "application/json");
    // Only a missing response is a failure. The status is not looked at, so a 403 from the
    // endpoint also returns true; callers that need to know whether the process ended must check
    // that separately.
    if (!res) {
      log::Errorf("[{}] fail to request stop api", url);
      log::Debugf("stop api [{}]: {}", url, httplib::to_string(res.error()));
      return false;
    }
    // The body was read whole; the connection closes with the client.
    return true;
  } catch (const std::exception& e) {
    log::Errorf("cannot create stop http request {}", e.what());
    return false;
  }
}

bool checkLiveness(const configurations::Server& server) { return checkLiveness(server, {}); }

bool checkLiveness(const configurations::Server& server, const ControlClientSettings& settings) {
  const std::string base = server.GetRemoteCtrlURL();
  // Zero or a negative setting still makes one attempt.
  const int attempts = settings.livenessAttempts > 0 ? settings.livenessAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Worked out anew for each attempt, since earlier ones have used up part of the time before
    // the deadline.
    const auto timeout = requestTimeout(settings);
    // Leaves the loop instead of trying again: a passed deadline stays passed.
    if (!timeout) return false;
    try {
      httplib::Client client(base);
      if (!client.is_valid()) {
        log::Errorf("cannot create liveness http request {}", fmt::format("invalid url \"{}/status\"", base));
        continue;
      }
      applyTimeouts(client, *timeout);
      auto res = client.Get("/status");
      if (!res) {
        log::Errorf("[{}] create http request client liveness fail: {}", server.host,
                    fmt::format("Get \"{}/status\": {}", base, httplib::to_string(res.error())));
        continue;
      }
      // Any status other than 200 uses up an attempt, just like a failed connection.
      if (res->status != 200) {
        log::Errorf("liveness http response failed");
        continue;
      }
      return true;
    } catch (const std::exception& e) {  // the URL cannot be taken apart
      log::Errorf("cannot create liveness http request {}", e.what());
    }
  }
  return false;
}

bool checkLocalLiveness(int64_t port) { return checkLocalLiveness(port, {}); }

bool checkLocalLiveness(int64_t port, const ControlClientSettings& settings) {
  // Only host and daemon_port are set; the other fields keep their defaults when GetRemoteCtrlURL
  // builds the URL.
  configurations::Server server;
  server.host = "localhost";
  server.daemon_port = port;
  return checkLiveness(server, settings);
}

}  // namespace ferrow::ctrl
