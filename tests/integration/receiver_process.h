#pragma once
// A ferrow-receiver child process on a free loopback port, ended (SIGTERM,
// then SIGKILL) when the object goes away.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferrow::integration {

class ReceiverProcess {
 public:
  ReceiverProcess(const std::filesystem::path& work_dir, std::vector<std::string> extra_args = {});
  ~ReceiverProcess();
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  nlohmann::json Stats() const;
  int64_t Stat(const char* key) const;
  bool SetFault(const nlohmann::json& fault) const;
  // The raw last request on a path (headers and base64 body), as JSON.
  nlohmann::json Last(const std::string& path) const;
  std::vector<std::string> Records(const std::string& app_id) const;
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path data_dir_;
};

}  // namespace ferrow::integration
