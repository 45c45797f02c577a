#pragma once
// Test rig for runners: an in-process ferrow receiver on loopback, a line
// source fed by the test (real chunks, real offsets map), and a bus listener
// that keeps every alert and sender status.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "configurations/ferrow_config.h"
#include "configurations/records.h"
#include "core/runtime/status.h"
#include "eventbus/alert_message.h"
#include "eventbus/eventbus.h"
#include "middleware/middleware.h"
#include "offset/heapoffset/offsets_map.h"
#include "offset/heapoffset/wrapper.h"
#include "offset/meta.h"
#include "output/register.h"
#include "receiver.h"
#include "runner/runner.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace ferrow::runner::testrig {

using namespace std::chrono_literals;

using ferrow::testing::WaitFor;

// Every alert text and sender status published on the process-wide bus.
class BusLog {
 public:
  static BusLog& Get();
  std::vector<std::string> Alerts();
  std::vector<runtime::OutputStatus> Senders();
  void Clear();
  bool HasAlertContaining(const std::string& text);

 private:
  friend class Keeper;
  std::mutex mu_;
  std::vector<std::string> alerts_;
  std::vector<runtime::OutputStatus> senders_;
};

// Registers the bus listener, the outputs and the middlewares, and starts the bus (once per process).
void SetUpProcess();

class InProcessReceiver {
 public:
  explicit InProcessReceiver(std::filesystem::path data_dir);
  ~InProcessReceiver();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  nlohmann::json Stats() const { return receiver_.Stats(); }
  int64_t DataRequests() const { return Stats()["data_requests"].get<int64_t>(); }
  int64_t Accepted() const { return Stats()["records_accepted"].get<int64_t>(); }
  void SetFault(const nlohmann::json& fault);
  // Stored records of an app id, one JSON text per line.
  std::vector<std::string> Records(const std::string& app_id) const;

 private:
  std::filesystem::path dir_;
  receiver::Receiver receiver_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A source whose lines the test writes: each Line() becomes a result of the
// file `key` at the next byte position.
class FedInput {
 public:
  FedInput(const std::filesystem::path& meta_dir, int senders, size_t capacity = 64);
  void Line(const std::string& key, const std::string& text);  // text without "\n"
  void Empty(const std::string& key, int64_t size);            // a result without bytes
  void Fail(const Error& error);                               // a reader error; returns once taken
  InputFactory Factory();
  int64_t Position(const std::string& key);
  int64_t Latest(const std::string& key);
  sync::Chan<offset::Result>& results() { return *results_; }

 private:
  std::string PathOf(const std::string& key) const;
  void Append(const std::string& key, const std::string& bytes);

  std::string root_;
  std::shared_ptr<sync::Chan<offset::Result>> results_;
  std::shared_ptr<sync::Chan<Error>> errors_;
  std::shared_ptr<heapoffset::OffsetsMap> map_;
  std::shared_ptr<offset::Meta> meta_;
  std::map<std::string, int64_t> pos_;
  std::map<std::string, offset::IndexKey> keys_;
  int senders_;
  sync::CancelToken feed_;
};

// A prepared qv data source pointing at `url`, with `extra` merged in.
configurations::DataSourceConfig QvSource(const std::string& url, const nlohmann::json& extra = {});

// A valid qv event of user `user`.
std::string QvEvent(const std::string& user, int seq, size_t pad = 0);

}  // namespace ferrow::runner::testrig
