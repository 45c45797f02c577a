/*
 * Prepares the process once and drives one runner at a time for the tests. The bus listener
 * gathers alert texts in a mutex-guarded list that all tests of the process share. RunnerRig
 * writes logs into a case folder, has the configuration parser build the data source, starts the
 * runner on a meta folder beside the logs and reads the committed offsets back from there. Both
 * folders hang off root_, so the runner is stopped before root_ changes.
 */
#include "rig.h"

#include <fstream>
#include <mutex>

#include "eventbus/alert_message.h"
#include "eventbus/eventbus.h"
#include "input/file/input.h"
#include "input/file/settings.h"
#include "middleware/middleware.h"
#include "offset/heapoffset/offsets_map.h"
#include "output/register.h"

using namespace std::chrono_literals;

namespace ferrow::integration {

namespace {

std::mutex g_alerts_mu;
std::vector<std::string> g_alerts;

class AlertKeeper : public eventbus::QueueListener {
 protected:
  void Handle(const eventbus::Event& e) override {
    // The pointer form of any_cast gives null for another type instead of throwing. That is how
    // the same class can also take the status topics and keep nothing from them.
    if (const auto* a = std::any_cast<alert::Message>(&e.Data)) {
      std::lock_guard lock(g_alerts_mu);
      g_alerts.push_back(a->Msg);
    }
  }
};

}  // namespace

void SetUpProcess() {
  static std::once_flag once;
  // Listeners come before Start, and the settings below are registered a single time, so they hold
  // for every test in the binary.
  std::call_once(once, [] {
    eventbus::Register([] { return std::make_unique<AlertKeeper>(); },
                       {eventbus::WithTopics({std::string(eventbus::kTopicAlert)})});
    // Status events are taken and dropped, so that publishing never waits.
    eventbus::Register([] { return std::make_unique<AlertKeeper>(); },
                       {eventbus::WithTopics({std::string(eventbus::kTopicRuntimeReader),
                                              std::string(eventbus::kTopicRuntimeSender)})});
    // Tests that look for an alert must not find it held back by earlier ones.
    eventbus::DefaultCenter().SetAlertLimit({1000000, std::chrono::minutes(1)});
    eventbus::Start();
    output::http::Settings hs;
    hs.retry_interval = 20ms;
    output::RegisterBuiltins(hs);
    middleware::RegisterAll();
    heapoffset::Settings os;
    os.export_period = 100ms;
    os.check_period = 100ms;
    os.idle_after = 200ms;
    os.merge_period = 10ms;
    heapoffset::Register(os);
    input::file::Settings fs;
    fs.traverse_interval = 100ms;
    fs.batch_interval = 50ms;
    input::file::Register(fs);
  });
}

std::vector<std::string> Alerts() {
  std::lock_guard lock(g_alerts_mu);
  return g_alerts;
}

void ClearAlerts() {
  std::lock_guard lock(g_alerts_mu);
  g_alerts.clear();
}

size_t AlertsContaining(const std::string& text) {
  std::lock_guard lock(g_alerts_mu);
  size_t n = 0;
  // Counts messages, not occurrences: a message holding the text twice adds 1.
  for (const auto& a : g_alerts) n += a.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool AlertSeen(const std::string& text) { return AlertsContaining(text) > 0; }

RunnerRig::RunnerRig() : root_(dir_ / "case0") {
  SetUpProcess();
  // The list outlives a single test, so alerts of an earlier one would otherwise satisfy AlertSeen
  // here.
  ClearAlerts();
  std::filesystem::create_directories(LogDir());
}

void RunnerRig::NewCase() {
  if (runner_) StopAndReadOffsets();
  // The constructor uses case0, so the first call moves to case1. Alerts are kept across cases; a
  // test that needs a fresh list calls ClearAlerts.
  root_ = dir_ / ("case" + std::to_string(++case_));
  std::filesystem::create_directories(LogDir());
}

RunnerRig::~RunnerRig() {
  if (runner_) StopAndReadOffsets();
}

int64_t RunnerRig::WriteLines(const std::string& name, const std::vector<std::string>& lines) {
  {
    // The inner block closes the stream, so the size taken below includes all bytes written.
    // Binary mode keeps each newline one byte.
    std::ofstream out(LogDir() / name, std::ios::app | std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
  }
  return static_cast<int64_t>(std::filesystem::file_size(LogDir() / name));
}

std::string RunnerRig::Path(const std::string& name) const {
  return std::filesystem::weakly_canonical(LogDir() / name).string();
}

configurations::DataSourceConfig RunnerRig::Source(const std::string& url, const nlohmann::json& extra) const {
  nlohmann::json ds = {{"app_id", "app1"},
                       {"data_type", "qv"},
                       {"type", "file"},
                       {"max_batch_size", 5242880},
                       {"file_patterns", {(LogDir() / "*.log").string()}}};
  // `extra` wins over the defaults: {"batch", 100} is added, while a max_batch_size given there
  // replaces 5242880.
  for (auto it = extra.begin(); extra.is_object() && it != extra.end(); ++it) ds[it.key()] = it.value();
  auto cfg = configurations::ParseFerrowConfig(nlohmann::json{{"push_url", url}, {"datasource", {ds}}}.dump());
  EXPECT_TRUE(cfg.ok()) << (cfg ? "" : cfg.error().message);
  return cfg ? cfg->datasource.at(0) : configurations::DataSourceConfig{};
}

void RunnerRig::Start(const configurations::DataSourceConfig& ds) {
  ASSERT_FALSE(runner_) << "one runner at a time";
  // StopAndReadOffsets leaves the old token cancelled, so each start needs a new one.
  token_ = std::make_unique<sync::CancelToken>();
  runner::Settings s;
  s.sender_tick = 20ms;
  runner_ = std::make_unique<runner::Runner>(s);
  auto st = runner_->Run(*token_, ds, MetaDir().string());
  ASSERT_TRUE(st.ok()) << st.error().message;
}

std::map<std::string, int64_t> RunnerRig::PeekOffsets() const {
  std::map<std::string, int64_t> out;
  // The directory iterator throws on a missing folder; before a runner has created it, the answer
  // is simply no offsets.
  if (!std::filesystem::exists(MetaDir())) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(MetaDir())) {
    if (e.path().filename() != "offset.json") continue;
    std::ifstream in(e.path());
    std::string first;
    std::getline(in, first);
    auto j = nlohmann::json::parse(first, nullptr, false);
    // An offset file that is unreadable at this moment is left out, so a poll such as
    // WaitCommitted just tries again.
    if (!j.is_object()) continue;
    for (auto& [key, w] : j.items()) out[key] = w["Latest"].get<int64_t>();
  }
  return out;
}

bool RunnerRig::WaitCommitted(const std::string& name, int64_t size) const {
  const std::string key = Path(name);
  return WaitFor([&] {
    const auto o = PeekOffsets();
    auto it = o.find(key);
    // Equality, not "at least": an offset beyond `size` fails the wait as well.
    return it != o.end() && it->second == size;
  });
}

std::map<std::string, int64_t> RunnerRig::StopAndReadOffsets() {
  // Cancel comes first, then Stop, and the offsets are read last, since the final file is written
  // during the stop. The token is null if Start was never called.
  if (token_) token_->Cancel();
  runner::Stop();
  runner_.reset();
  return PeekOffsets();
}

}  // namespace ferrow::integration
