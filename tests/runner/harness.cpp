/*
 * Supplies the two ends a runner test needs and a record of what happens between them. FedInput
 * stands in for the file reader: it writes lines to disk, sends them with their offsets into the
 * channels its factory hands to the runner, and reads back the committed offsets.
 * InProcessReceiver is an HTTP receiver on loopback that stores what is delivered. A listener on
 * the event bus collects alerts and sender statuses into one BusLog for the whole process.
 * SetUpProcess has to run before a test relies on that log.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace ferrow::runner::testrig {

class Keeper : public eventbus::QueueListener {
 protected:
  // Sorts by the type of the payload, not by topic: any_cast on a pointer gives null for another
  // type, so other events are ignored.
  void Handle(const eventbus::Event& e) override {
    auto& log = BusLog::Get();
    std::lock_guard lock(log.mu_);
    if (const auto* a = std::any_cast<alert::Message>(&e.Data)) log.alerts_.push_back(a->Msg);
    if (const auto* s = std::any_cast<runtime::OutputStatus>(&e.Data)) log.senders_.push_back(*s);
  }
};

// One log serves every test in the process, so a test clears it before looking for its own alerts.
BusLog& BusLog::Get() {
  static BusLog log;
  return log;
}
std::vector<std::string> BusLog::Alerts() {
  // Copies under the lock, so the caller can go through the result while new events arrive.
  std::lock_guard lock(mu_);
  return alerts_;
}
std::vector<runtime::OutputStatus> BusLog::Senders() {
  std::lock_guard lock(mu_);
  return senders_;
}
void BusLog::Clear() {
  std::lock_guard lock(mu_);
  alerts_.clear();
  senders_.clear();
}
bool BusLog::HasAlertContaining(const std::string& text) {
  std::lock_guard lock(mu_);
  for (const auto& a : alerts_) {
    if (a.find(text) != std::string::npos) return true;
  }
  return false;
}

// Bus, outputs and middleware are global to the process; call_once lets each fixture call this
// without registering them again.
void SetUpProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    eventbus::Register([] { return std::make_unique<Keeper>(); },
                       {eventbus::WithTopics({std::string(eventbus::kTopicAlert),
                                              std::string(eventbus::kTopicRuntimeSender),
                                              std::string(eventbus::kTopicRuntimeReader)})});
    // Tests that look for an alert must not find it held back by earlier ones.
    eventbus::DefaultCenter().SetAlertLimit({1000000, std::chrono::minutes(1)});
    eventbus::Start();
    output::http::Settings hs;
    hs.retry_interval = 20ms;
    output::RegisterBuiltins(hs);
    middleware::RegisterAll();
  });
}

// receiver_'s options are built from dir_, so dir_ has to be declared before receiver_ in the
// class: members are initialized in declaration order.
InProcessReceiver::InProcessReceiver(std::filesystem::path data_dir)
    : dir_(std::move(data_dir)), receiver_([&] {
        receiver::Options o;
        o.data_dir = dir_.string();
        return o;
      }()) {
  receiver_.Install(server_);
  server_.set_keep_alive_max_count(1000000);
  // Binding comes before the thread starts, so port_ is known once the constructor returns, and
  // the system picks a free port.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  WaitFor([this] { return server_.is_running(); });
}

InProcessReceiver::~InProcessReceiver() {
  // stop() makes listen_after_bind return, which ends the thread; joining first would wait
  // forever.
  server_.stop();
  thread_.join();
}

void InProcessReceiver::SetFault(const nlohmann::json& fault) {
  httplib::Client cli("127.0.0.1", port_);
  auto res = cli.Post("/fault", fault.dump(), "application/json");
  // ASSERT leaves only this function: the failure is recorded, but the calling test goes on.
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
}

std::vector<std::string> InProcessReceiver::Records(const std::string& app_id) const {
  std::vector<std::string> out;
  // Reads the file afresh on each call, one record per line. If nothing was stored and the file is
  // missing, the list is empty.
  std::ifstream in(dir_ / receiver::AppFileName(app_id));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

FedInput::FedInput(const std::filesystem::path& meta_dir, int senders, size_t capacity)
    : results_(std::make_shared<sync::Chan<offset::Result>>(capacity)),
      errors_(std::make_shared<sync::Chan<Error>>(0)),
      senders_(senders) {
  std::filesystem::create_directories(meta_dir);
  // A sibling of the meta directory: /tmp/x/meta gives /tmp/x/files.
  root_ = (meta_dir.parent_path() / "files").string();
  // Short periods let a committed range show up in Latest within a fraction of a second.
  heapoffset::Settings hs;
  hs.export_period = 50ms;
  hs.check_period = 50ms;
  hs.idle_after = 100ms;
  hs.merge_period = 10ms;
  map_ = std::make_shared<heapoffset::OffsetsMap>("app", (meta_dir / "offset.json").string(),
                                                  (meta_dir / "meta").string(), "fname", senders, hs);
  meta_ = std::make_shared<offset::Meta>();
  meta_->OffsetFp = (meta_dir / "offset.json").string();
  meta_->OffsetsMap = map_;
  meta_->OffsetMapLock = std::make_shared<std::shared_mutex>();
  meta_->IndexType = "fname";
}

// Files named by the test live under <meta dir>/../files, so the offsets map
// finds them on disk.
std::string FedInput::PathOf(const std::string& key) const { return root_ + key; }

void FedInput::Append(const std::string& key, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(PathOf(key)).parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the matching result is sent.
  std::ofstream(PathOf(key), std::ios::app) << bytes;
}

void FedInput::Line(const std::string& key, const std::string& text) {
  Append(key, text + "\n");
  auto& k = keys_[key];
  // Made once per key, so all results of a file share one index.
  if (!k) k = offset::MakeIndexKey(PathOf(key));
  offset::Result r;
  r.Content = Bytes::Copy(text + "\n");
  r.Index = k;
  r.Offset = pos_[key];
  r.Size = static_cast<int64_t>(text.size() + 1);
  // Ranges follow each other without gaps: lines "ab" and "cde" get offsets 0 and 3 with sizes 3
  // and 4, and Position is then 7. This must come before r is moved from.
  pos_[key] += r.Size;
  ASSERT_EQ(results_->Send(std::move(r), feed_), sync::ChanStatus::kOk);
}

// Sends a range without content. The file grows by the same number of spaces, so its offsets still
// match what is on disk.
void FedInput::Empty(const std::string& key, int64_t size) {
  Append(key, std::string(static_cast<size_t>(size), ' '));
  auto& k = keys_[key];
  if (!k) k = offset::MakeIndexKey(PathOf(key));
  offset::Result r;
  r.Index = k;
  r.Offset = pos_[key];
  r.Size = size;
  pos_[key] += size;
  ASSERT_EQ(results_->Send(std::move(r), feed_), sync::ChanStatus::kOk);
}

void FedInput::Fail(const Error& error) { ASSERT_EQ(errors_->Send(error, feed_), sync::ChanStatus::kOk); }

int64_t FedInput::Position(const std::string& key) { return pos_[key]; }

int64_t FedInput::Latest(const std::string& key) {
  // Goes through the encoded form of the live map, not the file on disk. An absent file counts as
  // 0, the same as nothing committed.
  const auto latest = offset::ParseLatestMap(map_->EncodeOffsetFile(), "fname");
  auto it = latest.find(PathOf(key));
  return it == latest.end() ? 0 : it->second;
}

// The port holds plain pointers to channels this object owns, and the lambda holds `this`, so the
// FedInput must outlive the runner.
InputFactory FedInput::Factory() {
  return [this](const configurations::DataSourceConfig&, const std::string&, const std::string&,
                const std::string&) -> Result<InputPort> {
    InputPort p;
    p.type = "file";
    p.results = results_.get();
    p.errors = errors_.get();
    p.meta = meta_;
    const int n = senders_;
    // Hashes the key so that equal keys reach the same sender. An empty key leaves the start
    // value, which gives sender 1 of 3.
    p.sender_index = [n](std::string_view key) -> Result<int64_t> {
      uint32_t h = 2166136261u;
      for (unsigned char c : key) h = (h * 16777619u) ^ c;
      return static_cast<int64_t>(h % static_cast<uint32_t>(n));
    };
    p.close = [] { return Status(); };
    return p;
  };
}

configurations::DataSourceConfig QvSource(const std::string& url, const nlohmann::json& extra) {
  // A JSON text gets no registered file defaults: give max_batch_size its usual value.
  nlohmann::json ds = {{"app_id", "app1"}, {"data_type", "qv"}, {"type", "file"},
                       {"max_batch_size", 5242880}, {"file_patterns", {"/nonexistent/*.log"}}};
  // Values in `extra` replace defaults of the same name as a whole. The is_object test skips the
  // loop for a null `extra`.
  for (auto it = extra.begin(); extra.is_object() && it != extra.end(); ++it) ds[it.key()] = it.value();
  nlohmann::json top = {{"push_url", url}, {"datasource", {ds}}};
  auto cfg = configurations::ParseFerrowConfig(top.dump());
  EXPECT_TRUE(cfg.ok()) << (cfg ? "" : cfg.error().message);
  // A config that fails to parse is reported above, and an empty source is returned instead of
  // reading a missing value.
  return cfg ? cfg->datasource.at(0) : configurations::DataSourceConfig{};
}

// Each unit of `pad` makes the event one byte longer, which lets a test choose its size.
std::string QvEvent(const std::string& user, int seq, size_t pad) {
  return nlohmann::json{{"#account_id", user},
                        {"#type", "track"},
                        {"#time", "2024-01-01 00:00:00.000"},
                        {"#event_name", "login"},
                        {"properties", {{"seq", seq}, {"pad", std::string(pad, 'x')}}}}
      .dump();
}

}  // namespace ferrow::runner::testrig
