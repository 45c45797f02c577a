// A ferrow-receiver process for the end-to-end benchmarks: started on a port
// the kernel picks, asked for its count of accepted records.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace ferrow::bench {

struct Receiver {
  pid_t pid = -1;
  int port = 0;  // 0: it did not start or never told its port
};

// Starts `binary` with its port file in `work`; waits up to 20 s for the port.
inline Receiver StartReceiver(const std::string& binary, const std::filesystem::path& work) {
  using namespace std::chrono_literals;
  Receiver r;
  const auto port_file = work / "receiver.port";
  std::filesystem::remove(port_file);
  std::vector<std::string> args = {binary, "--port", "0", "--port-file", port_file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&r.pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
  for (int i = 0; i < 2000 && r.port == 0; ++i) {
    std::ifstream in(port_file);
    in >> r.port;
    if (r.port == 0) std::this_thread::sleep_for(10ms);
  }
  return r;
}

// Records the receiver accepted so far; -1 when it does not answer.
inline int64_t Accepted(httplib::Client& cli) {
  auto res = cli.Get("/stats");
  if (!res || res->status != 200) return -1;
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  return j.is_object() ? j["records_accepted"].get<int64_t>() : -1;
}

}  // namespace ferrow::bench
