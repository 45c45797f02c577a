/*
 * Starts a plugin program and turns it into a connected client, or ends it again. Launch resolves
 * the program, starts it, reads its handshake line, opens a channel to the address given there and
 * asks for its health; a Client exists only once all of that has succeeded. From then on the
 * Client owns the process and shares the channel with callers. Shutdown, also run by the
 * destructor, asks the program to stop over that channel before dropping it, and kills the process
 * last.
 */
#include "plugin/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <climits>

#include "configurations/records.h"
#include "log/log.h"
#include "plugin/handshake.h"
#include "plugin/proto/grpc_controller.grpc.pb.h"
#include "plugin/proto/health.grpc.pb.h"

namespace ferrow::plugin {

namespace {

// Indexed by the numeric gRPC status code, so the order is fixed: 14 gives "Unavailable".
constexpr const char* kCodeNames[] = {"OK",
                                      "Canceled",
                                      "Unknown",
                                      "InvalidArgument",
                                      "DeadlineExceeded",
                                      "NotFound",
                                      "AlreadyExists",
                                      "PermissionDenied",
                                      "ResourceExhausted",
                                      "FailedPrecondition",
                                      "Aborted",
                                      "OutOfRange",
                                      "Unimplemented",
                                      "Internal",
                                      "Unavailable",
                                      "DataLoss",
                                      "Unauthenticated"};

// gRPC deadlines are points in time, not durations, so each is computed right before its call. The
// cast is needed where the system clock ticks more coarsely than nanoseconds.
std::chrono::system_clock::time_point After(std::chrono::nanoseconds d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void LogTail(Process& p) {
  const std::string tail = p.ErrorTail();
  if (!tail.empty()) log::Errorf("plugin [{}] error output: {}", p.Pid(), tail);
}

}  // namespace

std::string GrpcErrorText(int code, const std::string& message) {
  // Codes outside the table keep their number: 17 gives "Code(17)".
  const std::string name = code >= 0 && code < 17 ? kCodeNames[code] : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + message;
}

Client::Client(std::unique_ptr<Process> process, std::shared_ptr<grpc::Channel> channel, const Settings& settings)
    : process_(std::move(process)), channel_(std::move(channel)), settings_(settings) {}

Client::~Client() { Shutdown(); }

Result<std::unique_ptr<Client>> Client::Launch(const Command& cmd, const configurations::HandShake& hs,
                                               const Settings& settings) {
  // An empty argv becomes an empty name, which LookPath refuses.
  auto path = LookPath(cmd.argv.empty() ? std::string() : cmd.argv[0]);
  if (!path) return path.error();
  Process::Launch launch;
  launch.argv = cmd.argv;
  launch.path = *path;
  launch.temp_root = settings.temp_root;
  launch.env = {hs.magic_cookie_key + "=" + hs.magic_cookie_value,
              "PLUGIN_MIN_PORT=" + std::to_string(settings.min_port),
              "PLUGIN_MAX_PORT=" + std::to_string(settings.max_port),
              "PLUGIN_PROTOCOL_VERSIONS=" + std::to_string(hs.protocol_version)};
  auto started = Process::Start(launch);
  if (!started) return started.error();
  std::unique_ptr<Process> process = std::move(*started);
  // Errors after the start go through here, so that the program is killed and its error output
  // logged before the launch is reported as failed.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Client>> {
    process->Kill();
    LogTail(*process);
    return e;
  };

  auto line = process->Handshake(settings.start_timeout);
  if (!line) return fail(line.error());
  auto endpoint = ParseHandshake(*line, hs.protocol_version);
  if (!endpoint) return fail(endpoint.error());

  grpc::ChannelArguments args;
  // By default gRPC refuses received messages over 4 MiB.
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  // A channel of its own: a restarted program never meets the old one's connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Answers are large: read buffers of up to 4 MiB (gRPC's default) are each
  // a fresh mapping, faulted in and unmapped again on every read. Buffers
  // below the allocator's mapping threshold are reused instead.
  args.SetInt(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, 64 * 1024);
  auto channel = grpc::CreateCustomChannel(endpoint->Target(), grpc::InsecureChannelCredentials(), args);

  auto health = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  // The program may not accept connections yet: the call waits for the channel instead of failing
  // on the first refused connection, and the deadline bounds that wait.
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(After(settings.connect_timeout));
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  const grpc::Status st = health->Check(&ctx, req, &resp);
  if (!st.ok()) return fail(Error{GrpcErrorText(st.error_code(), st.error_message())});
  if (resp.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    return fail(Errorf("plugin is not serving (health status {})", static_cast<int>(resp.status())));
  }
  // The constructor is private and so out of make_unique's reach.
  return std::unique_ptr<Client>(new Client(std::move(process), std::move(channel), settings));
}

void Client::Shutdown() {
  // Held to the end, so a second caller returns only after the first has finished stopping the
  // program.
  std::lock_guard lock(shut_mu_);
  if (shut_) return;
  shut_ = true;
  if (!process_->Exited()) {
    auto ctrl = ::plugin::GRPCController::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(After(settings_.stop_wait));
    ::plugin::Empty req, resp;
    const grpc::Status st = ctrl->Shutdown(&ctx, req, &resp);
    // UNAVAILABLE: the program exited before its answer went out.
    if (!st.ok() && st.error_code() != grpc::StatusCode::UNAVAILABLE) {
      log::Infof("plugin [{}] shutdown: {}", process_->Pid(), GrpcErrorText(st.error_code(), st.error_message()));
    }
  }
  // Drops this Client's reference only: Channel() is null from here on, while copies taken earlier
  // keep the channel object alive.
  channel_.reset();
  // The request above and this wait each get stop_wait, so a program that hangs can take about
  // twice that before it is killed.
  if (!process_->WaitExit(settings_.stop_wait)) {
    log::Infof("plugin [{}] still running {} after the shutdown request, killing it", process_->Pid(),
               std::chrono::duration_cast<std::chrono::milliseconds>(settings_.stop_wait).count());
  }
  process_->Kill();
}

}  // namespace ferrow::plugin
