#include "ctrl/control_client.h"

#include <httplib.h>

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

}  // namespace

int64_t readPort(const std::string& numberFile) {
  auto n = utils::ReadNumberFromFile(numberFile);
  return n ? *n : -1;
}

bool callStopAPI(const std::string& portFile, const std::string& role) {
  return callStopAPIPort(readPort(portFile), role);
}

bool callStopAPIPort(int64_t port, const std::string& role) { return callStopAPIPort(port, role, {}); }

bool callStopAPIPort(int64_t port, const std::string& role, const ControlClientSettings& settings) {
  if (port <= 1) return false;
  const std::string url = fmt::format("http://localhost:{}", port);
  const modules::StopRequest request{"", role};
  const std::string body = request.ToJSON();
  if (port > 65535) {
    log::Errorf("cannot create stop http request {}", fmt::format("invalid port {} in \"{}/stop\"", port, url));
    return false;
  }
  try {
    httplib::Client client(url);
    if (!client.is_valid()) {
      log::Errorf("cannot create stop http request {}", fmt::format("invalid url \"{}/stop\"", url));
      return false;
    }
    applyTimeouts(client, settings.timeout);
    auto res = client.Post("/stop", body, "application/json");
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
  const int attempts = settings.livenessAttempts > 0 ? settings.livenessAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    try {
      httplib::Client client(base);
      if (!client.is_valid()) {
        log::Errorf("cannot create liveness http request {}", fmt::format("invalid url \"{}/status\"", base));
        continue;
      }
      applyTimeouts(client, settings.timeout);
      auto res = client.Get("/status");
      if (!res) {
        log::Errorf("[{}] create http request client liveness fail: {}", server.host,
                    fmt::format("Get \"{}/status\": {}", base, httplib::to_string(res.error())));
        continue;
      }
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

bool checkLocalLiveness(int64_t port) {
  configurations::Server server;
  server.host = "localhost";
  server.daemon_port = port;
  return checkLiveness(server);
}

}  // namespace ferrow::ctrl
