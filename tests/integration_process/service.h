#pragma once
// A private ferrow installation for process-level tests: a copy of the
// executable in <tmp>/bin (so its runtime/ and log/ folders are there), a
// working directory <tmp>/work with conf/daemon.json, log files under
// <tmp>/logs, and a ferrow-receiver on loopback. The service's periods are
// shortened through the FERROW_TEST_* variables; whatever the test left
// running is killed at the end.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctrl/run.h"
#include "output/receiver_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace ferrow::integration_process {

using ctrl::testing::RunResult;

// The shared WaitFor, polling every 20 ms: these conditions read log files
// and ask the receiver over HTTP.
template <typename Pred>
bool WaitFor(Pred&& pred, std::chrono::milliseconds limit = ferrow::testing::kWaitLimit) {
  return ferrow::testing::WaitFor(pred, limit, std::chrono::milliseconds(20));
}

// A qv event line with a sequence number ("seq" property).
std::string Event(int64_t seq);

class Installation {
 public:
  Installation();
  ~Installation();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path exe() const { return bin() / "ferrow"; }
  std::filesystem::path runtime() const { return bin() / "runtime"; }
  std::filesystem::path work() const { return dir_ / "work"; }
  std::filesystem::path logs() const { return dir_ / "logs"; }

  // conf/daemon.json: the receiver, a free daemon_port, one "file" source
  // over logs/*.log; `extra` is merged over the top level.
  void WriteConf(const nlohmann::json& extra = nlohmann::json::object());
  nlohmann::json Conf() const { return conf_; }

  RunResult Ferrow(const std::vector<std::string>& args,
                   std::chrono::seconds deadline = std::chrono::seconds(120)) const;
  // Starts `ferrow args...` as a child of the test and returns its pid.
  pid_t Spawn(const std::vector<std::string>& args) const;

  // The number in runtime/<name>, -1 when missing.
  int64_t Number(const std::string& name) const;
  std::string Log(const std::string& role) const;  // log/<role>.log

  // Appends events [first, first + n) to logs/<file>; returns the file size.
  int64_t Append(const std::string& file, int64_t first, int64_t n) const;

  testing::ReceiverProcess& receiver() { return *receiver_; }
  int64_t Accepted() const;
  // How often each seq was received (index = seq), for `total` sequences.
  std::vector<int> SeqCounts(int64_t total) const;

  // Waits until the daemon and the transporter answer on their recorded pids.
  bool WaitServiceUp(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Pids of the processes running this installation's executable.
  std::vector<pid_t> Running() const;
  // Kills every process running this installation's executable.
  void KillAll() const;

 private:
  ferrow::testing::TempDir dir_;
  std::unique_ptr<testing::ReceiverProcess> receiver_;
  nlohmann::json conf_;
};

// A tmpfs of `size` (e.g. "4m") mounted on `dir` for the object's life,
// lazily unmounted so that processes still holding files there do not keep
// it. Needs root (CAP_SYS_ADMIN): mounted() tells, error() says why not.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& dir, const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system holding `dir` with one file until writes fail;
// Release (or the end of the object) removes it.
class Filler {
 public:
  explicit Filler(std::filesystem::path dir) : file_(std::move(dir) / "filler") {}
  ~Filler() { Release(); }
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;
  bool Fill();
  void Release();

 private:
  std::filesystem::path file_;
  bool filled_ = false;
};

// The transporter processes of an installation (its executable started with
// -t transport...).
std::vector<pid_t> Transporters(const Installation& in);

}  // namespace ferrow::integration_process
