#pragma once
// Shared set-up of the integration tests: the process-wide registries and
// settings (once), a keeper of every alert published on the bus, and a small
// fixture that writes log files, runs a runner built from a data-source
// configuration over them and reads the offset file back.
//
//   integration::RunnerRig rig;                 // or derive a test fixture from it
//   ReceiverProcess rcv(rig.dir());
//   rig.WriteLines("a.log", lines);
//   rig.Start(rig.Source(rcv.url(), {{"batch", 100}}));
//   ... WaitFor(...) ...
//   auto offsets = rig.StopAndReadOffsets();    // path -> committed offset
//
// Every test binary of this folder shares one event bus, so every test uses
// SetUpProcess (listeners can only be registered before the bus starts).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "configurations/ferrow_config.h"
#include "runner/runner.h"
#include "sync/cancel_token.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace ferrow::integration {

using ferrow::testing::WaitFor;

// Registers the bus listener, sources, offsets, outputs and middlewares with
// test timings (retries every 20 ms, offsets exported every 100 ms, directory
// scans every 100 ms) and starts the bus. Once per process.
void SetUpProcess();

// The alerts published on the bus since the last ClearAlerts.
std::vector<std::string> Alerts();
void ClearAlerts();
bool AlertSeen(const std::string& text);
size_t AlertsContaining(const std::string& text);

class RunnerRig : public ::testing::Test {
 protected:
  RunnerRig();
  ~RunnerRig() override;

  const std::filesystem::path& dir() const { return dir_.path(); }
  // Stops the runner and moves to fresh log and meta folders (one per case of a table).
  void NewCase();
  std::filesystem::path LogDir() const { return root_ / "logs"; }
  std::filesystem::path MetaDir() const { return root_ / "meta"; }
  // Appends the lines (each followed by "\n") to LogDir()/<name>; returns the file size.
  int64_t WriteLines(const std::string& name, const std::vector<std::string>& lines);
  // The real path of LogDir()/<name>: the key of the file in the offset file.
  std::string Path(const std::string& name) const;

  // A data source over LogDir()/*.log sending to `url`, with `extra` keys merged
  // in and the usual max_batch_size (a JSON text gets no registered defaults).
  configurations::DataSourceConfig Source(const std::string& url, const nlohmann::json& extra = {}) const;
  // Builds and runs a runner over MetaDir().
  void Start(const configurations::DataSourceConfig& ds);
  // The committed offsets ("Latest" per file path) in the offset file as it
  // stands, also while the runner runs (written every 100 ms).
  std::map<std::string, int64_t> PeekOffsets() const;
  // Waits until the offset file commits `size` bytes of LogDir()/<name>.
  // Tests wait for this before stopping: a range handed over after the final
  // offset file was written at shutdown is missing from that file.
  bool WaitCommitted(const std::string& name, int64_t size) const;
  // Cancels the runner, waits for the final offset file (runner::Stop) and
  // returns the committed offset ("Latest") per file path.
  std::map<std::string, int64_t> StopAndReadOffsets();

  runner::Runner* runner() { return runner_.get(); }

 private:
  testing::TempDir dir_;
  std::filesystem::path root_;
  int case_ = 0;
  std::unique_ptr<sync::CancelToken> token_;
  std::unique_ptr<runner::Runner> runner_;
};

}  // namespace ferrow::integration
