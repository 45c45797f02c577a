/*
 * Starts the receiver binary as a child process, learns its port from a file the child writes, and
 * ends and reaps it on destruction. Faults, counters and the last request go over HTTP to that
 * port, with a new client per call, while stored records are read straight from the data folder. A
 * failed start does not throw: the port stays 0, so callers check ok() first.
 */
#include "receiver_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "testing/wait_for.h"

extern char** environ;

namespace ferrow::integration {

namespace {
std::string AppFile(const std::string& app_id) {
  std::string name;
  // The result has to match the receiver's own file name, or Records finds nothing: "app/1" gives
  // app_1.jsonl. The cast is needed because isalnum is undefined for negative char values.
  for (char c : app_id) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return name + ".jsonl";
}
}  // namespace

ReceiverProcess::ReceiverProcess(const std::filesystem::path& work_dir, std::vector<std::string> extra_args)
    : data_dir_(work_dir / "received") {
  std::filesystem::create_directories(data_dir_);
  const auto port_file = work_dir / "receiver.port";
  std::vector<std::string> args = {FERROW_RECEIVER_BIN, "--port",     "0", "--port-file", port_file.string(),
                                   "--data-dir",        data_dir_.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change before the spawn; the
  // list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  testing::WaitFor(
      [&] {
        std::ifstream in(port_file);
        int p = 0;
        // A port file that is missing or still empty fails the read and is polled again.
        if (!(in >> p) || p <= 0) return false;
        port_ = p;
        return true;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(10));
}

ReceiverProcess::~ReceiverProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it is reaped, so a clean
  // exit within five seconds skips the SIGKILL.
  if (testing::WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

nlohmann::json ReceiverProcess::Stats() const {
  httplib::Client cli("127.0.0.1", port_);
  auto res = cli.Get("/stats");
  if (!res || res->status != 200) return nlohmann::json::object();
  return nlohmann::json::parse(res->body, nullptr, false);
}

int64_t ReceiverProcess::Stat(const char* key) const {
  auto s = Stats();
  // -1 keeps a failed query apart from a real count of 0, so a check for 0 cannot pass just
  // because the receiver is down.
  return s.contains(key) ? s[key].get<int64_t>() : -1;
}

bool ReceiverProcess::SetFault(const nlohmann::json& fault) const {
  httplib::Client cli("127.0.0.1", port_);
  auto res = cli.Post("/fault", fault.dump(), "application/json");
  return res && res->status == 200;
}

nlohmann::json ReceiverProcess::Last(const std::string& path) const {
  httplib::Client cli("127.0.0.1", port_);
  auto res = cli.Get("/last?path=" + path);
  if (!res || res->status != 200) return nlohmann::json::object();
  return nlohmann::json::parse(res->body, nullptr, false);
}

std::vector<std::string> ReceiverProcess::Records(const std::string& app_id) const {
  std::vector<std::string> out;
  std::ifstream in(data_dir_ / AppFile(app_id));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace ferrow::integration
