#pragma once
// A ControlServer serving on a free loopback-reachable port in this process,
// and small HTTP helpers for the control endpoint tests.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "configurations/ferrow_config.h"
#include "ctrl/control_server.h"
#include "ctrl/stop_signal.h"
#include "testing/wait_for.h"
#include "utils/port.h"

namespace ferrow::ctrl::testing {

class RunningControlServer {
 public:
  RunningControlServer(ControlRole role, configurations::FerrowConfig config)
      : config_(std::move(config)), server_(std::make_unique<ControlServer>(content_, role, config_)) {
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      auto port = utils::AvailablePort(30000, 40000);
      if (!port) continue;
      port_ = *port;
      done_ = false;
      thread_ = std::thread([this] {
        result_ = server_->ListenAndServe(port_);
        done_ = true;
      });
      ferrow::testing::WaitFor(
          [&] {
            if (done_) return true;  // it ended: the port was not free
            httplib::Client c("127.0.0.1", static_cast<int>(port_));
            c.set_connection_timeout(std::chrono::seconds(2));
            auto res = c.Get("/status");
            started_ = res && res->status == 200;
            return started_;
          },
          std::chrono::seconds(30), std::chrono::milliseconds(20));
      if (!started_) {  // the port was taken meanwhile: try another
        server_->Shutdown();
        thread_.join();
        server_ = std::make_unique<ControlServer>(content_, role, config_);
      }
    }
    if (!started_) ADD_FAILURE() << "control server did not start";
  }

  ~RunningControlServer() { (void)Stop(); }

  Status Stop() {
    if (thread_.joinable()) {
      server_->Shutdown();
      thread_.join();
    }
    return result_;
  }

  int port() const { return static_cast<int>(port_); }
  handlerContent& content() { return content_; }
  httplib::Client Client(const std::string& host = "127.0.0.1") const {
    httplib::Client c(host, port());
    c.set_connection_timeout(std::chrono::seconds(10));
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

 private:
  handlerContent content_;
  configurations::FerrowConfig config_;
  std::unique_ptr<ControlServer> server_;
  std::thread thread_;
  int64_t port_ = 0;
  std::atomic<bool> done_{false};
  bool started_ = false;
  Status result_;
};

// A plain httplib server on 127.0.0.1 with routes set by the test, for
// replies the control server or the receiver never give.
class PlainServer {
 public:
  explicit PlainServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");  // listening from here on
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PlainServer() {
    ferrow::testing::WaitFor([&] { return server_.is_running(); }, std::chrono::seconds(10));
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A server answering every GET and POST with `status` and an empty body.
inline std::unique_ptr<PlainServer> FixedStatusServer(int status) {
  return std::make_unique<PlainServer>([status](httplib::Server& s) {
    auto answer = [status](const httplib::Request&, httplib::Response& res) { res.status = status; };
    s.Get(".*", answer);
    s.Post(".*", answer);
  });
}

}  // namespace ferrow::ctrl::testing
