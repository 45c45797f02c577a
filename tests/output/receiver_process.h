#pragma once
// ReceiverProcess: a real ferrow-receiver child process on 127.0.0.1 for
// tests. Starts it on a free port with its data directory in a fresh temporary
// folder, waits until it listens, and ends it (SIGTERM, then SIGKILL) when the
// object goes away. Header-only so that any test binary linking
// PkgConfig::HTTPLIB and nlohmann_json can use it:
//
//   testing::ReceiverProcess rcv(FERROW_RECEIVER_BIN);
//   cfg.receiver_url = rcv.Url("/ferrow");
//   rcv.SetFault({{"kind", "status"}, {"status", 500}, {"count", 2}});
//   ... deliver ...
//   EXPECT_EQ(rcv.Stats()["records_accepted"], 3);
//   EXPECT_EQ(rcv.ReadData("app1"), "{...}\n{...}\n");

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace ferrow::testing {

class ReceiverProcess {
 public:
  explicit ReceiverProcess(const std::string& binary, const std::vector<std::string>& extra_args = {}) {
    const std::string port_file = (dir_ / "port").string();
    const std::string log_file = (dir_ / "receiver.log").string();
    std::vector<std::string> args = {binary, "--port", "0", "--port-file", port_file, "--data-dir", DataDir()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      FILE* log = std::fopen(log_file.c_str(), "w");
      if (log) {
        dup2(fileno(log), 1);
        dup2(fileno(log), 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    bool ended = false;
    const bool listening = WaitFor(
        [&] {
          std::ifstream f(port_file);
          if (f >> port_ && port_ > 0) return true;
          ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
          return ended;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10));
    if (ended) {
      pid_ = -1;
      throw std::runtime_error("ferrow-receiver ended at start: " + TempDir::Read(log_file));
    }
    if (!listening) throw std::runtime_error("ferrow-receiver did not start listening");
  }

  ~ReceiverProcess() { Stop(); }
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
      pid_ = -1;
      return;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string Url(const std::string& path = "/ferrow") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string DataDir() const { return (dir_ / "data").string(); }

  nlohmann::json Get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    auto res = c.Get(path.c_str());
    if (!res) throw std::runtime_error("receiver GET " + path + " failed");
    return nlohmann::json::parse(res->body);
  }
  nlohmann::json Stats() const { return Get("/stats"); }
  // The last data request on `path`: method, path, headers, body_base64.
  nlohmann::json Last(const std::string& path = "/ferrow") const { return Get("/last?path=" + path); }

  void SetFault(const nlohmann::json& fault) const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Post("/fault", fault.dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("receiver refused the fault " + fault.dump());
  }

  // The records stored for an app id (JSON lines), "" when none.
  std::string ReadData(const std::string& app_id) const {
    return TempDir::Read(std::filesystem::path(DataDir()) / (app_id + ".jsonl"));
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ferrow::testing
