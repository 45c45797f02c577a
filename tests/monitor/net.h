/*
 * Gives the monitor tests a port to start servers on and an HTTP server that stands in for a push
 * gateway. RecordingServer serves from its own thread, which appends to a list under a mutex, and
 * the test reads copies of that list.
 */
#pragma once
// Loopback helpers for the monitor tests: a free port and a recording HTTP server.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait_for.h"

namespace ferrow::monitor::testutil {

// A TCP port nothing listens on right now (the kernel's pick).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Recorded {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
};

// Records every request on 127.0.0.1 and answers with `status`, after
// `delay` (a slow peer).
class RecordingServer {
 public:
  explicit RecordingServer(int status = 200, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status_(status), delay_(delay) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        // Stored before the delay and with the lock released again, so a test sees a request that
        // is still waiting for its answer.
        requests_.push_back(Recorded{req.method, req.path, req.get_header_value("Authorization"),
                                     req.get_header_value("Content-Type"), req.body});
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      res.status = status_;
    };
    server_.Post(R"(/.*)", handler);
    server_.Put(R"(/.*)", handler);
    server_.Get(R"(/.*)", handler);
    // Binding before the thread starts makes the port known as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Destruction relies on stop() ending the listen loop, so the constructor waits for that loop
    // to run.
    ferrow::testing::WaitFor([&] { return server_.is_running(); }, std::chrono::seconds(10));
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  int status_;
  std::chrono::milliseconds delay_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

}  // namespace ferrow::monitor::testutil
