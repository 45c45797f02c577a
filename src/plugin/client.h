#pragma once
// The plugin launcher: starts a plugin program, completes the handshake and
// connects to it over gRPC.
//
//   Launch: environment <cookie key>=<cookie value>, PLUGIN_MIN_PORT,
//   PLUGIN_MAX_PORT, PLUGIN_PROTOCOL_VERSIONS; the handshake line within
//   start_timeout; an insecure channel to unix:<path> or host:port with
//   unlimited message sizes; a serving health check for "plugin" within
//   connect_timeout.
//   Shutdown: /plugin.GRPCController/Shutdown (its answer is usually lost as
//   the program exits at once), the channel dropped, stop_wait for the exit,
//   then the group killed. Harmless twice.

#include <grpcpp/channel.h>

#include <memory>
#include <mutex>
#include <string>

#include "plugin/command.h"
#include "plugin/process.h"
#include "plugin/settings.h"
#include "utils/result.h"

namespace ferrow::configurations {
struct HandShake;
}

namespace ferrow::plugin {

class Client {
 public:
  static Result<std::unique_ptr<Client>> Launch(const Command& cmd, const configurations::HandShake& hs,
                                                const Settings& settings);
  ~Client();  // Shutdown

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  Process& Program() { return *process_; }
  void Shutdown();

 private:
  Client(std::unique_ptr<Process> process, std::shared_ptr<grpc::Channel> channel, const Settings& settings);
  std::unique_ptr<Process> process_;
  std::shared_ptr<grpc::Channel> channel_;
  Settings settings_;
  std::mutex shut_mu_;
  bool shut_ = false;
};

// Go's text of a failed call: "rpc error: code = Unavailable desc = ...".
std::string GrpcErrorText(int code, const std::string& message);

}  // namespace ferrow::plugin
