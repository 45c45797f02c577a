// ferrow-fakeplugin: a parser plugin program in C++ whose faults are easy to
// stage. Speaks the launcher protocol like a go-plugin program: checks the
// cookie FERROW_PLUGIN=parser, listens on a unix socket in $TMPDIR (or on
// loopback TCP), prints the handshake line, serves Health, GRPCController
// and proto.Parser (echo: each entry's line unchanged).
//
//   ferrow-fakeplugin MODE
//
// ok | tcp | fields5 | fields7 | cert | version2 | garbage | exit | late
// flood (4 MiB on stderr before the handshake, on both pipes in each call)
// extra (one answer entry too many) | hang (Parse never answers)
// noshutdown (ignores the shutdown request)

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/parser/proto/parser.grpc.pb.h"
#include "plugin/proto/grpc_controller.grpc.pb.h"
#include "plugin/proto/health.grpc.pb.h"

namespace {

std::string g_mode;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_shutdown = false;

// 4 MiB on stderr, and on stdout too once the handshake line is out.
void Flood(bool with_stdout) {
  const std::string block(64 * 1024, 'f');
  for (int i = 0; i < 64; ++i) {
    if (with_stdout) std::fwrite(block.data(), 1, block.size(), stdout);
    std::fwrite(block.data(), 1, block.size(), stderr);
  }
  std::fflush(stdout);
}

class Health final : public grpc::health::v1::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override {
    if (req->service() != "plugin") return {grpc::StatusCode::NOT_FOUND, "unknown service"};
    resp->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

class Controller final : public plugin::GRPCController::Service {
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    if (g_mode == "noshutdown") return grpc::Status::OK;
    std::lock_guard lock(g_mu);
    g_shutdown = true;
    g_cv.notify_all();
    return grpc::Status::OK;
  }
};

class Parser final : public proto::Parser::Service {
  grpc::Status Parse(grpc::ServerContext* ctx, const proto::Request* req, proto::Response* resp) override {
    if (g_mode == "hang") {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {grpc::StatusCode::CANCELLED, "cancelled"};
    }
    if (g_mode == "flood") Flood(true);
    const std::string& in = req->content();
    std::string out;
    size_t start = 0;
    while (true) {
      const size_t end = in.find("::", start);
      const std::string entry = in.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const size_t bar = entry.find("|qv|");
      if (start > 0) out += "::";
      out += bar == std::string::npos ? entry : entry.substr(bar + 4);
      if (end == std::string::npos) break;
      start = end + 2;
    }
    if (g_mode == "extra") out += "::extra";
    resp->set_content(out);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  g_mode = argc > 1 ? argv[1] : "ok";
  const char* cookie = std::getenv("FERROW_PLUGIN");
  if (!cookie || std::strcmp(cookie, "parser") != 0) {
    std::fprintf(stderr, "This binary is a plugin. These are not meant to be executed directly.\n");
    return 1;
  }
  if (g_mode == "exit") {
    std::fprintf(stderr, "giving up before the handshake\n");
    return 4;
  }
  if (g_mode == "late") std::this_thread::sleep_for(std::chrono::seconds(70));
  if (g_mode == "flood") Flood(false);

  std::string address;
  std::string network = "unix";
  int port = 0;
  grpc::ServerBuilder builder;
  if (g_mode == "tcp") {
    network = "tcp";
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    address = std::string(tmp ? tmp : "/tmp") + "/plugin" + std::to_string(getpid());
    builder.AddListeningPort("unix:" + address, grpc::InsecureServerCredentials());
  }
  builder.SetMaxReceiveMessageSize(INT32_MAX);
  builder.SetMaxSendMessageSize(INT32_MAX);
  Health health;
  Controller controller;
  Parser parser;
  builder.RegisterService(&health);
  builder.RegisterService(&controller);
  builder.RegisterService(&parser);
  auto server = builder.BuildAndStart();
  if (!server) return 5;
  if (network == "tcp") address = "127.0.0.1:" + std::to_string(port);

  std::string line = "1|1|" + network + "|" + address + "|grpc";
  if (g_mode == "fields5") {
  } else if (g_mode == "fields7") {
    line += "||extra";
  } else if (g_mode == "cert") {
    line += "|MIIBcertificate";
  } else if (g_mode == "version2") {
    line = "1|2|" + network + "|" + address + "|grpc|";
  } else if (g_mode == "garbage") {
    line = "hello from a program that is not a plugin";
  } else {
    line += "|";
  }
  std::cout << line << std::endl;

  std::unique_lock lock(g_mu);
  g_cv.wait(lock, [] { return g_shutdown; });
  lock.unlock();
  // Exit at once, as go-plugin does: the shutdown answer is usually lost.
  std::_Exit(0);
}
