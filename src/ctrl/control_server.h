#pragma once
// The control endpoints of the daemon and of the transporter on cpp-httplib.
//
//   GET /status, GET /stat   liveness: 200 {"code":0,"ip":"<host name>"}
//   POST /stop               loopback peers only (others 403): closes the stop
//                            signal, 200 {"code":0,"ip":""}
//   GET /metrics             daemon: only with debug, no credential;
//                            transporter: always, behind the credential
//   /zu/debug/pprof/...      transporter only, behind the credential
//
// The credential is HTTP Basic of control_username:control_password, compared
// in constant time; an empty configured credential admits no request.

#include <cstdint>
#include <memory>

#include "configurations/ferrow_config.h"
#include "ctrl/stop_signal.h"
#include "utils/result.h"

namespace ferrow::ctrl {

enum class ControlRole { Daemon, Transporter };

class ControlServer {
 public:
  // `content` and `config` must outlive the server.
  ControlServer(handlerContent& content, ControlRole role, const configurations::FerrowConfig& config);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Serves on all interfaces at `port` until Shutdown(). Returns the error
  // that ended serving (the port is taken, ...), or OK after Shutdown().
  // Bind, then Serve.
  Status ListenAndServe(int64_t port);
  // Binds and listens on all interfaces at `port`: from here on connections
  // are taken (and answered once Serve runs). Fails when the port is taken,
  // was bound before, or Shutdown() came first. A process reports itself
  // started only after this. The port stays bound until Serve ends (or the
  // process does).
  Status Bind(int64_t port);
  // Serves the bound port until Shutdown(); OK after Shutdown() (also one
  // that came before), an error when serving ended otherwise.
  Status Serve();
  // Ends ListenAndServe from any thread; safe before it started.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrow::ctrl
