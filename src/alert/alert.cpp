/*
 * Keeps a table of output constructors by name and runs a server that hands queued messages to one
 * output on its own thread. StartAndRun looks the receiver up once, so outputs must be registered
 * before it. Publishers and the thread share only the queue and the drop counter.
 */
#include "alert/alert.h"

#include <pthread.h>

#include <mutex>

#include <fmt/format.h>

#include "log/format.h"
#include "log/log.h"

namespace ferrow::alert {

namespace {

std::mutex registry_mu;
// A function-local static exists on first use, so registration during static initialisation works
// in any order.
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
  // The pointer outlives the lock because map nodes don't move when other names are added.
  return it == Outputs().end() ? nullptr : &it->second;
}

Server::Server(size_t capacity) : c_(capacity) {}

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
    while (c_.Recv(msg, stop_) == sync::ChanStatus::kOk) {
      output_->Consume(msg);
      if (dropped_.load(std::memory_order_relaxed) != 0 && c_.size() == 0) {
        // Taking and zeroing in one step leaves drops counted meanwhile for the next report.
        const uint64_t n = dropped_.exchange(0);
        output_->Consume(
            Message{fmt::format("{} alerts dropped: the alert queue was full", n), extra_, "alerts", "dropped"});
      }
    }
  });
  // Set last: the release store pairs with the acquire in Enabled(), so publishers see extra_
  // complete.
  enabled_.store(true, std::memory_order_release);
}

bool Server::Publish(Message msg) {
  if (!Enabled()) return false;
  msg.extra = extra_;
  const auto st = c_.TrySend(msg);
  if (st == sync::ChanStatus::kTimeout) dropped_.fetch_add(1, std::memory_order_relaxed);
  return st == sync::ChanStatus::kOk;
}

void Server::Stop() {
  stop_.Cancel();
  c_.Close();
  // A thread can't join itself, so a call from within Consume skips the join.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

Server& DefaultServer() {
  static Server* server = new Server();  // lives for the whole process
  return *server;
}

void StartAndRun(const Config& cfg) { DefaultServer().StartAndRun(cfg); }
bool Publish(Message msg) { return DefaultServer().Publish(std::move(msg)); }

}  // namespace ferrow::alert
