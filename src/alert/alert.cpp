#include "alert/alert.h"

#include <pthread.h>

#include <mutex>

#include "log/format.h"
#include "log/log.h"

namespace ferrow::alert {

namespace {

std::mutex registry_mu;
std::map<std::string, Constructor>& Outputs() {
  static std::map<std::string, Constructor> outputs;
  return outputs;
}

}  // namespace

void Register(const std::string& name, Constructor ctor) {
  std::lock_guard lock(registry_mu);
  Outputs()[name] = std::move(ctor);
}

const Constructor* Lookup(const std::string& name) {
  std::lock_guard lock(registry_mu);
  auto it = Outputs().find(name);
  return it == Outputs().end() ? nullptr : &it->second;
}

Server::Server() : c_(0) {}

Server::~Server() { Stop(); }

void Server::StartAndRun(const Config& cfg) {
  if (configured_.exchange(true)) return;
  log::Infof("alert cfg: {}, {}", log::Bool(cfg.enabled), cfg.receiver);
  if (!cfg.enabled) return;
  const Constructor* ctor = Lookup(cfg.receiver);
  if (!ctor) return;
  auto out = (*ctor)(cfg.out_cfg);
  if (!out || !*out) {
    log::Warnf("alert output is not exist, key: {}", cfg.receiver);
    return;
  }
  output_ = std::move(*out);
  extra_ = cfg.extra;
  task_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "alert");
    Message msg;
    while (c_.Recv(msg, stop_) == sync::ChanStatus::kOk) output_->Consume(msg);
  });
  enabled_.store(true, std::memory_order_release);
}

bool Server::Publish(Message msg) {
  if (!Enabled()) return false;
  msg.extra = extra_;
  return c_.Send(std::move(msg), stop_) == sync::ChanStatus::kOk;
}

void Server::Stop() {
  stop_.Cancel();
  c_.Close();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

Server& DefaultServer() {
  static Server* server = new Server();  // lives for the whole process
  return *server;
}

void StartAndRun(const Config& cfg) { DefaultServer().StartAndRun(cfg); }
bool Publish(Message msg) { return DefaultServer().Publish(std::move(msg)); }

}  // namespace ferrow::alert
