// Loading configuration files: search, formats, registered defaults, lenient
// conversion, errors, and writing the effective configuration back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "configurations/ferrow_config.h"
#include "testing/temp_dir.h"

namespace ferrow::configurations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ferrow::testing::TempDir;

// Registered in place of a port chosen at run time, so that tests can compare daemon_port with a
// fixed number.
constexpr int64_t kDaemonPort = 26123;

// Runs a block with another working directory.
class WorkingDir {
 public:
  // The old directory is stored in the initialiser list, before the body changes it. The other
  // order would save the new directory.
  explicit WorkingDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // The working directory belongs to the whole process, and the search for a default file starts
  // from it, so a directory left behind would mislead later tests.
  ~WorkingDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// gtest builds a new fixture object for each test, so the directory and the store start fresh,
// with the defaults already registered.
class LoadTest : public ::testing::Test {
 protected:
  LoadTest() { RegisterFileDefaults(store_, kDaemonPort); }

  // Loads into the fixture's store. Tests that write the record back pass the same store_, because
  // keys the record doesn't know are kept there.
  Result<FerrowConfig> Load(const fs::path& file) { return ParseConfigsFromFile(store_, file.string()); }

  TempDir dir_;
  SettingsStore store_;
};

// One configuration in the three file formats. Keys are spelled with mixed
// case on purpose, values partly as texts.
constexpr const char* kJson = R"({
  "Push_URL": "http://127.0.0.1:8991/logbus?x=1",
  "send_thread_num": "4",
  "http_compress": "GZIP",
  "min_disk_free_space": 4096,
  "log": {"level": "WARN", "max_size": 10},
  "monitor": {"namespace": "ferrow", "labels": {"Env": "prod"}, "server": {"enabled": "true", "port": 9100}},
  "custom_top_key": "kept",
  "control_password": "p\"w'd\\x #1",
  "datasource": [
    {
      "app_id": "a1",
      "file_patterns": "/var/log/a/*.log,/var/log/b/*.log",
      "traverse_dir_interval": "1m30s",
      "capacity": 50,
      "REBALANCE_TIMEOUT": 7000,
      "filters": [{"key": "k", "value": 1.5, "type": "eq", "is_whole": true}],
      "UserSetAccountId": "acc",
      "conf": {"a": [1, "x"]}
    },
    {
      "type": "kafka",
      "topic": "t",
      "brokers": ["b1:9092", "b2:9092"],
      "data_type": "sensor",
      "fetch_max_partition_bytes": 2048,
      "app_pipe": {"attribute": "src", "id_map": {"AppX": [1, 2], "appy": "v"}, "default": "d"},
      "parser": {"cmd": "/bin/p", "hand_shake": {"protocol_version": 1, "magic_cookie_key": "K", "magic_cookie_value": "V"}}
    }
  ]
})";

// The order matters in TOML. Plain top-level keys must come before the first table header, and
// [datasource.app_pipe] belongs to the latest [[datasource]] entry. `parser` therefore stands
// above that header; below it, the key would land inside app_pipe.
constexpr const char* kToml = R"(
Push_URL = "http://127.0.0.1:8991/logbus?x=1"
send_thread_num = "4"
http_compress = "GZIP"
min_disk_free_space = 4096
custom_top_key = "kept"
control_password = "p\"w'd\\x #1"

[log]
level = "WARN"
max_size = 10

[monitor]
namespace = "ferrow"
labels = { Env = "prod" }
server = { enabled = "true", port = 9100 }

[[datasource]]
app_id = "a1"
file_patterns = "/var/log/a/*.log,/var/log/b/*.log"
traverse_dir_interval = "1m30s"
capacity = 50
REBALANCE_TIMEOUT = 7000
filters = [{ key = "k", value = 1.5, type = "eq", is_whole = true }]
UserSetAccountId = "acc"
conf = { a = [1, "x"] }

[[datasource]]
type = "kafka"
topic = "t"
brokers = ["b1:9092", "b2:9092"]
data_type = "sensor"
fetch_max_partition_bytes = 2048
parser = { cmd = "/bin/p", hand_shake = { protocol_version = 1, magic_cookie_key = "K", magic_cookie_value = "V" } }

[datasource.app_pipe]
attribute = "src"
default = "d"
id_map = { AppX = [1, 2], appy = "v" }
)";

// The password is single-quoted so that " #" doesn't begin a comment. Inside such quotes '' is one
// quote and a backslash stands for itself, which gives the same text as the escaped form in JSON
// and TOML.
constexpr const char* kYaml = R"(
Push_URL: http://127.0.0.1:8991/logbus?x=1
send_thread_num: "4"
http_compress: GZIP
min_disk_free_space: 4096
custom_top_key: kept
control_password: 'p"w''d\x #1'
log:
  level: WARN
  max_size: 10
monitor:
  namespace: ferrow
  labels: {Env: prod}
  server: {enabled: "true", port: 9100}
datasource:
  - app_id: a1
    file_patterns: /var/log/a/*.log,/var/log/b/*.log
    traverse_dir_interval: 1m30s
    capacity: 50
    REBALANCE_TIMEOUT: 7000
    filters:
      - {key: k, value: 1.5, type: eq, is_whole: true}
    UserSetAccountId: acc
    conf: {a: [1, x]}
  - type: kafka
    topic: t
    brokers: [b1:9092, b2:9092]
    data_type: sensor
    fetch_max_partition_bytes: 2048
    app_pipe:
      attribute: src
      id_map: {AppX: [1, 2], appy: v}
      default: d
    parser:
      cmd: /bin/p
      hand_shake: {protocol_version: 1, magic_cookie_key: K, magic_cookie_value: V}
)";

// Holds the expected values for the sample. A failed ASSERT leaves this function only, and the
// calling test goes on with its next line.
void ExpectSampleRecord(const FerrowConfig& cfg) {
  EXPECT_EQ(cfg.push_url, "http://127.0.0.1:8991/logbus?x=1");
  EXPECT_EQ(cfg.min_disk_free_space, 4096u);
  EXPECT_EQ(cfg.control_password, "p\"w'd\\x #1");
  EXPECT_EQ(cfg.batch, 1000);  // registered default
  EXPECT_EQ(cfg.user, "root");
  EXPECT_EQ(cfg.ssh_port, 22);
  EXPECT_EQ(cfg.daemon_port, kDaemonPort);
  EXPECT_EQ(cfg.alert.receiver, "dev");
  EXPECT_EQ(cfg.log_age, 7);
  ASSERT_TRUE(cfg.log.has_value());  // given, so log_age adds nothing
  EXPECT_EQ(cfg.log->level, "WARN");
  EXPECT_EQ(cfg.log->max_size, 10);
  EXPECT_EQ(cfg.log->max_age, 0);
  ASSERT_TRUE(cfg.monitor.has_value());
  EXPECT_EQ(cfg.monitor->namespace_, "ferrow");
  EXPECT_EQ(cfg.monitor->labels, (std::map<std::string, std::string>{{"Env", "prod"}}));
  EXPECT_TRUE(cfg.monitor->server.enabled);
  EXPECT_EQ(cfg.monitor->server.port, 9100);
  EXPECT_FALSE(cfg.app_pipe.has_value());

  ASSERT_EQ(cfg.datasource.size(), 2u);
  const auto& a = cfg.datasource[0];
  EXPECT_EQ(a.app_id, "a1");
  // The file gives one text with a comma, and the loader splits it into a list.
  EXPECT_EQ(a.file_patterns, (std::vector<std::string>{"/var/log/a/*.log", "/var/log/b/*.log"}));
  EXPECT_EQ(a.traverse_interval, 90s);
  // 50 is below the minimum, so the source gets 1000 and not the value from the file.
  EXPECT_EQ(a.capacity, 1000);
  // The source has no batch of its own: the registered default fills the top level, and the source
  // inherits it.
  EXPECT_EQ(a.batch, 1000);
  EXPECT_EQ(a.send_thread_num, 4);
  EXPECT_EQ(a.http_compress, "GZIP");
  // The file spells this key REBALANCE_TIMEOUT, so the value arrives only if keys are matched
  // without regard to case.
  EXPECT_EQ(a.rebalance_timeout, 7000);
  // Given as "UserSetAccountId", a spelling without underscores, although the key is written back
  // as user_set_account_id.
  EXPECT_EQ(a.user_set_account_id, "acc");
  EXPECT_EQ(a.conf, json({{"a", {1, "x"}}}));
  ASSERT_EQ(a.filters.size(), 1u);
  EXPECT_EQ(a.filters[0].key, "k");
  EXPECT_EQ(a.filters[0].value, json(1.5));
  EXPECT_TRUE(a.filters[0].is_whole);
  EXPECT_EQ(a.receiver_url, "http://127.0.0.1:8991/ferrow");
  // The registered default, 5 * 1048576 bytes, inherited through the top level.
  EXPECT_EQ(a.max_batch_size, 5242880);

  const auto& b = cfg.datasource[1];
  EXPECT_EQ(b.type, "kafka");
  EXPECT_EQ(b.brokers, (std::vector<std::string>{"b1:9092", "b2:9092"}));
  EXPECT_EQ(b.fetch_max_partition_bytes, 2048);
  EXPECT_EQ(b.receiver_url, "http://127.0.0.1:8991/sa");
  // The second source sets no app_id. Its app_pipe takes ids from the data, so the constant is
  // filled in.
  EXPECT_EQ(b.app_id, kDefaultAppID);
  ASSERT_TRUE(b.app_pipe.has_value());
  // Keys of free maps are data, not settings names, so "AppX" keeps its capitals even though
  // settings keys are matched without regard to case. The label "Env" above follows the same rule.
  EXPECT_EQ(b.app_pipe->easy_map.at("AppX"), (std::set<json>{1, 2}));
  EXPECT_EQ(b.app_pipe->easy_map.at("appy"), (std::set<json>{"v"}));
  ASSERT_TRUE(b.parser.has_value());
  EXPECT_EQ(b.parser->cmd, "/bin/p");
  EXPECT_EQ(b.parser->hand_shake.protocol_version, 1u);
  EXPECT_EQ(b.parser->hand_shake.magic_cookie_value, "V");
}

// The JSON record is checked against fixed values, and the other two are then compared with it as
// whole records. A field that ExpectSampleRecord doesn't mention must still agree between the
// formats.
TEST_F(LoadTest, SameConfigurationInEveryFormatGivesTheSameRecord) {
  auto from_json = Load(dir_.Write("conf/daemon.json", kJson));
  auto from_toml = Load(dir_.Write("conf/daemon.toml", kToml));
  auto from_yaml = Load(dir_.Write("conf/daemon.yaml", kYaml));
  ASSERT_TRUE(from_json.ok()) << from_json.error().text();
  ASSERT_TRUE(from_toml.ok()) << from_toml.error().text();
  ASSERT_TRUE(from_yaml.ok()) << from_yaml.error().text();
  ExpectSampleRecord(*from_json);
  EXPECT_EQ(*from_toml, *from_json);
  EXPECT_EQ(*from_yaml, *from_json);
}

// Covers the nine pairs of input and output format, since each writer must keep what each reader
// produced.
TEST_F(LoadTest, WrittenConfigurationLoadsBackToTheSameRecordInEveryFormat) {
  for (const char* in : {"daemon.json", "daemon.toml", "daemon.yml"}) {
    // The extension picks the sample text. "daemon.yml" reaches the last branch and also covers
    // the short YAML extension.
    std::string_view text = fs::path(in).extension() == ".json" ? kJson : fs::path(in).extension() == ".toml" ? kToml : kYaml;
    for (const char* out : {"out.json", "out.toml", "out.yaml"}) {
      // A new store for each pair keeps settings of an earlier pair out of the written file.
      SettingsStore store;
      RegisterFileDefaults(store, kDaemonPort);
      auto cfg = ParseConfigsFromFile(store, dir_.Write(in, text).string());
      ASSERT_TRUE(cfg.ok()) << cfg.error().text();
      auto written = dir_ / out;
      ASSERT_TRUE(WriteToFile(*cfg, store, written.string()).ok());

      SettingsStore fresh;
      // The other port is deliberate. If the writer left daemon_port out, the load would fill in
      // kDaemonPort + 1 and the comparison would fail, instead of the default hiding the loss.
      RegisterFileDefaults(fresh, kDaemonPort + 1);
      auto back = ParseConfigsFromFile(fresh, written.string());
      ASSERT_TRUE(back.ok()) << in << " -> " << out << ": " << back.error().text();
      EXPECT_EQ(*back, *cfg) << in << " -> " << out << ":\n" << TempDir::Read(written);
    }
  }
}

// 18446744073709551615 is above the signed 64-bit range that TOML integers have, so the writer
// needs a form that still reads back exactly. The texts "123", "true" and "0x10" must return as
// texts, not as a number or a boolean.
TEST_F(LoadTest, ValuesAtTheEdgesOfTheirTypesSurviveEveryFormat) {
  auto cfg = ParseFerrowConfig(R"({"push_url": "http://h:1", "min_disk_free_space": 18446744073709551615,
      "cpu_limit": -9223372036854775808, "datasource": [{"fetch_max_partition_bytes": 2147483647,
      "app_id": "123", "meta_name": "true", "timezone": "", "filters": [{"key": "k", "value": "0x10"}]}]})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  for (const char* out : {"edge.json", "edge.toml", "edge.yaml"}) {
    // No defaults are registered in either store. The record came from a JSON text without them,
    // and a default added on the way back would make the records differ.
    SettingsStore store;
    auto file = (dir_ / out).string();
    ASSERT_TRUE(WriteToFile(*cfg, store, file).ok());
    SettingsStore fresh;
    auto back = ParseConfigsFromFile(fresh, file);
    ASSERT_TRUE(back.ok()) << out << ": " << back.error().text();
    EXPECT_EQ(*back, *cfg) << out << ":\n" << TempDir::Read(file);
  }
}

// The written file merges three origins: fields of the record, keys that only the file knew, and
// registered defaults.
TEST_F(LoadTest, WrittenJsonHoldsRecordKeysFileKeysAndRegisteredDefaults) {
  auto cfg = Load(dir_.Write("conf/daemon.json", R"({"push_url": "http://h:1", "custom_top_key": "kept",
      "alert": {"enabled": true}, "datasource": [{"app_id": "x", "custom_ds_key": "kept"},
      {"app_id": "y", "Batch": 20, "custom_ds_table": {"a": [1]}}]})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  auto out = dir_ / "runtime" / "daemon.json";
  // The target folder is made here, before the write.
  fs::create_directories(out.parent_path());
  ASSERT_TRUE(WriteToFile(*cfg, store_, out.string()).ok());

  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds passwords

  json written = json::parse(TempDir::Read(out));
  // Most of these keys were not in the input. Plain fields are written even when they hold a
  // default, while optional records without a value are left out, as checked further down.
  for (const char* key : {"push_url", "specified_push_url", "cpu_limit", "datasource", "servers", "logging",
                          "capacity", "batch", "max_batch_size", "interval_seconds", "send_thread_num",
                          "http_timeout", "http_compress", "user", "ssh_port", "daemon_port", "transporter_port",
                          "deploy_dir", "password", "identity_file", "debug", "alert", "known_hosts_file_path",
                          "ignore_app_id_verify", "log_age", "ack_daemon_port", "ack_command_port", "log",
                          "min_disk_free_space", "control_username", "control_password", "skip_parser_error"}) {
    EXPECT_TRUE(written.contains(key)) << key;
  }
  EXPECT_EQ(written["custom_top_key"], "kept");
  EXPECT_EQ(written["daemon_port"], kDaemonPort);
  EXPECT_EQ(written["batch"], 1000);
  // The input sets just alert.enabled; the receiver comes from the registered defaults and joins
  // it in the same table.
  EXPECT_EQ(written["alert"]["receiver"], "dev");
  EXPECT_EQ(written["alert"]["enabled"], true);
  // The input has no log table. The registered log_age of 7 days creates one on load, and the
  // write keeps it.
  EXPECT_EQ(written["log"]["max_age"], 7);
  EXPECT_FALSE(written.contains("monitor"));   // absent records are left out
  EXPECT_FALSE(written.contains("app_pipe"));
  const json& ds = written["datasource"][0];
  for (const char* key : {"app_id", "file_patterns", "reBalance_timeout", "user_set_account_id",
                          "user_set_event_columns", "custom_json_cfg", "fetch_max_partition_bytes", "batch"}) {
    EXPECT_TRUE(ds.contains(key)) << key;
  }
  EXPECT_FALSE(ds.contains("receiver_url"));  // derived values are not keys
  EXPECT_FALSE(ds.contains("parser"));
  // Inherited values are written into the source itself, so the copy shows what the source really
  // uses.
  EXPECT_EQ(ds["batch"], 1000);
  // Keys only the file knows survive inside each data source too.
  EXPECT_EQ(ds["custom_ds_key"], "kept");
  const json& second = written["datasource"][1];
  EXPECT_EQ(second["custom_ds_table"], json({{"a", {1}}}));
  // The file said "Batch". The value comes out under the record's key and the file's spelling is
  // dropped; with both present, a reader that ignores case would meet the same key twice.
  EXPECT_EQ(second["batch"], 20);
  EXPECT_FALSE(second.contains("Batch"));
  // Bringing the file's own keys back must not add entries to the list.
  EXPECT_EQ(written["datasource"].size(), 2u);
}

// An empty file name starts the search in conf/ below the working directory. The three files exist
// together at first, and removing the winner each time shows the order: json, toml, yaml.
TEST_F(LoadTest, DefaultFileIsSearchedInConfOfTheWorkingDirectory) {
  dir_.Write("conf/daemon.toml", "push_url = \"http://toml:1\"\n");
  dir_.Write("conf/daemon.json", R"({"push_url": "http://json:1"})");
  dir_.Write("conf/daemon.yaml", "push_url: http://yaml:1\n");
  WorkingDir wd(dir_.path());
  auto cfg = ParseConfigsFromFile(store_, "");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->push_url, "http://json:1");  // json comes first

  fs::remove(dir_ / "conf/daemon.json");
  EXPECT_EQ(ParseConfigsFromFile(store_, "")->push_url, "http://toml:1");
  fs::remove(dir_ / "conf/daemon.toml");
  EXPECT_EQ(ParseConfigsFromFile(store_, "")->push_url, "http://yaml:1");
}

TEST_F(LoadTest, DefaultFileIsNotFoundFromAnotherWorkingDirectory) {
  dir_.Write("conf/daemon.json", R"({"push_url": "http://json:1"})");
  fs::create_directories(dir_ / "elsewhere");
  WorkingDir wd(dir_ / "elsewhere");
  auto cfg = ParseConfigsFromFile(store_, "");
  ASSERT_FALSE(cfg.ok());
  // The message holds the resolved path of the working directory. A temporary folder may be
  // reached through a symbolic link, so the path is resolved here before the comparison.
  std::string conf_dir = fs::canonical(dir_ / "elsewhere").string() + "/conf";
  EXPECT_EQ(cfg.error().text(), "Config File \"daemon\" Not Found in [\"" + conf_dir + "\"]");
}

// The search knows more extensions than there are readers. It settles on the first match,
// "properties", and the load fails on that type; it doesn't go on to the .ini file. A file named
// directly is refused in the same way.
TEST_F(LoadTest, FoundFileOfAnUnderstoodOnlyBySearchFormatIsRefused) {
  dir_.Write("conf/daemon.properties", "push_url=http://h:1\n");
  dir_.Write("conf/daemon.ini", "push_url=http://h:1\n");
  WorkingDir wd(dir_.path());
  auto cfg = ParseConfigsFromFile(store_, "");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().text(), "Unsupported Config Type \"properties\"");

  auto named = Load(dir_.Write("x.hcl", "a = 1"));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().text(), "Unsupported Config Type \"hcl\"");
}

// The same text is loaded along both paths. With a file, the registered 1000 fills the top-level
// batch and the source inherits it; with JSON text the top level is empty and the source falls
// back to 10.
TEST_F(LoadTest, RegisteredDefaultsApplyToFilesButNotToJsonText) {
  const char* text = R"({"push_url": "http://h:1", "datasource": [{"app_id": "a"}]})";
  auto from_file = Load(dir_.Write("daemon.json", text));
  auto from_text = ParseFerrowConfig(text);
  // Both results are checked before the lines below dereference them.
  ASSERT_TRUE(from_file.ok() && from_text.ok());
  EXPECT_EQ(from_file->datasource[0].batch, 1000);
  EXPECT_EQ(from_text->datasource[0].batch, 10);
  EXPECT_EQ(from_file->datasource[0].max_batch_size, 5242880);
  EXPECT_EQ(from_text->datasource[0].max_batch_size, 0);
  EXPECT_EQ(from_file->alert.receiver, "dev");
  EXPECT_EQ(from_text->alert.receiver, "");
  ASSERT_TRUE(from_file->log.has_value());  // log_age 7 adds a log record
  EXPECT_EQ(from_file->log->max_age, 7);
  EXPECT_FALSE(from_text->log.has_value());
}

// The nested table is merged key by key: "Alert" with "Enabled" joins the registered alert table
// and doesn't replace it, so the receiver "dev" survives.
TEST_F(LoadTest, KeysMatchRegisteredDefaultsWithoutRegardToCase) {
  auto file = dir_.Write("daemon.json", R"({"PUSH_URL": "http://h:1", "BATCH": 50, "Alert": {"Enabled": true}})");
  auto cfg = Load(file);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->batch, 50);
  EXPECT_TRUE(cfg->alert.enabled);
  EXPECT_EQ(cfg->alert.receiver, "dev");

  // Written back, each key appears once, under the record's spelling.
  auto out = dir_ / "out.json";
  ASSERT_TRUE(WriteToFile(*cfg, store_, out.string()).ok());
  json written = json::parse(TempDir::Read(out));
  EXPECT_EQ(written["push_url"], "http://h:1");
  EXPECT_EQ(written["batch"], 50);
  EXPECT_FALSE(written.contains("PUSH_URL"));
  EXPECT_FALSE(written.contains("BATCH"));
  EXPECT_FALSE(written.contains("Alert"));
  // Comparing the complete table also shows that no second entry spelled "Enabled" is left beside
  // "enabled".
  EXPECT_EQ(written["alert"], json({{"receiver", "dev"}, {"enabled", true}, {"extra", ""},
                                    {"out_cfg", {{"feishu_robot_hook", ""}}}, {"max_per_minute", 10}}));
}

// Stands outside the fixture because ParseConfigs takes no store and uses the one shared by the
// process. `wd` is declared after `dir`, so it is destroyed first and the process leaves the
// folder before `dir` ends.
TEST(FileSettingsTest, ProcessWideStoreLoadsTheDefaultFileWithRegisteredDefaults) {
  TempDir dir;
  dir.Write("conf/daemon.yml", "push_url: http://h:1\ndatasource: [{app_id: a}]\n");
  WorkingDir wd(dir.path());
  auto cfg = ParseConfigs();
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  // The default port is picked at run time, so only its range of 25000 to 29999 can be checked.
  EXPECT_GE(cfg->daemon_port, 25000);
  EXPECT_LE(cfg->daemon_port, 29999);
  EXPECT_EQ(cfg->datasource[0].batch, 1000);
  // The port is chosen once per process.
  EXPECT_EQ(ParseConfigsFromFile("conf/daemon.yml")->daemon_port, cfg->daemon_port);

  auto out = dir / "daemon.json";
  // This member form takes no store, in contrast to the free WriteToFile used by the fixture
  // tests.
  ASSERT_TRUE(cfg->WriteToFile(out.string()).ok());
  EXPECT_EQ(json::parse(TempDir::Read(out))["daemon_port"], cfg->daemon_port);
}

// An explicit 0 beats the registered 7 and isn't taken for a missing value. There is no push_url
// here either: without data sources no receiver URL is needed.
TEST_F(LoadTest, LogAgeZeroAddsNoLogRecord) {
  auto cfg = Load(dir_.Write("daemon.json", R"({"log_age": 0})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_FALSE(cfg->log.has_value());
}

// A value is converted when its meaning is clear: "1", "t" and 1 become true, "0x10" becomes 16,
// 10001.0 becomes an integer and the number 7 a list with one text. The empty text for iops counts
// as 0, which then takes the default 20000.
TEST_F(LoadTest, LenientConversions) {
  auto cfg = Load(dir_.Write("daemon.yaml", R"(
push_url: http://h:1
debug: "1"
cpu_limit: "0x10"
ack_daemon_port: 10001.0
datasource:
  app_id: single
  limit: t
  iops: ""
  ignore_files: 7
  brokers: "a:1,b:2"
  send_raw: 1
)"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_TRUE(cfg->debug);
  EXPECT_EQ(cfg->cpu_limit, 16);
  EXPECT_EQ(cfg->ack_daemon_port, 10001);
  ASSERT_EQ(cfg->datasource.size(), 1u);  // one table fills a list of one
  const auto& ds = cfg->datasource[0];
  EXPECT_TRUE(ds.limit);
  EXPECT_EQ(ds.iops, 20000);
  EXPECT_EQ(ds.ignore_files, (std::vector<std::string>{"7"}));
  EXPECT_EQ(ds.brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(ds.send_raw);
}

// The message names the file, then the path of the key, then the problem. List positions count
// from zero, so [1] is the second source or the second pattern.
TEST_F(LoadTest, UnconvertibleValueNamesFileKeyAndProblem) {
  struct Case {
    const char* name;
    const char* content;
    const char* key_and_problem;
  };
  // The 32-bit row uses 2^32 = 4294967296. A plain cast would silently turn it into 0, so the
  // range must be checked before the value is narrowed.
  const Case cases[] = {
      {"a.json", R"({"datasource": [{"batch": "abc"}]})", "key \"datasource[0].batch\": cannot convert \"abc\" to an integer"},
      {"b.toml", "[[datasource]]\nlimit = \"maybe\"\n", "key \"datasource[0].limit\": cannot convert \"maybe\" to a boolean"},
      {"c.yaml", "min_disk_free_space: -1\n", "key \"min_disk_free_space\": cannot convert -1 to an unsigned integer (out of range)"},
      {"d.json", R"({"datasource": [{}, {"fetch_max_partition_bytes": 4294967296}]})",
       "key \"datasource[1].fetch_max_partition_bytes\": cannot convert 4294967296 to a 32-bit integer (out of range)"},
      {"e.json", R"({"push_url": {"a": 1}})", "key \"push_url\": cannot convert {\"a\":1} to a text"},
      {"f.json", R"({"log": "verbose"})", "key \"log\": cannot convert \"verbose\" to a table"},
      {"g.json", R"({"datasource": [{"file_patterns": ["a", ["b"]]}]})",
       "key \"datasource[0].file_patterns[1]\": cannot convert [\"b\"] to a text"},
  };
  for (const auto& c : cases) {
    auto file = dir_.Write(c.name, c.content);
    auto cfg = Load(file);
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.error().text(), "load config file \"" + file.string() + "\": " + c.key_and_problem);
  }
  auto text = ParseFerrowConfig(R"({"cpu_limit": true, "batch": [1]})");
  ASSERT_FALSE(text.ok());
  // A JSON text has no path, so the prefix names the kind of input in its place.
  EXPECT_EQ(text.error().text(), "load config JSON text: key \"batch\": cannot convert [1] to an integer");
}

// Values that used to crash every command (stack overflow, uncaught
// exceptions, memory exhaustion) or that load and then fail at run time: each
// is refused at load with a message naming the file (where the reader is at
// fault) and the key.
TEST_F(LoadTest, HostileOrUnusableValuesAreRefusedWithAClearError) {
  // Builds nine short lines in which each list refers ten times to the one before. Expanded, the
  // last holds 10^9 values, so the limit must count values after aliases are followed, not the
  // size of the text.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    // The char cast matters: `c - 1` is an int, and fmt would print it as a number instead of a
    // letter.
    laughs += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, char(c - 1));
  }
  std::string dotted = "a";
  // Gives 101 key parts. Dotted keys nest one table per part, so this passes the limit of 64
  // levels without a single bracket.
  for (int i = 0; i < 100; ++i) dotted += ".a";
  // A valid push_url for the JSON rows, so that the value under test is what gets refused and not
  // a missing receiver.
  const std::string ok = R"("push_url": "http://h:1")";
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // "{file}" stands for the file's path
  };
  // Each row checks one substring, so deep.json appears twice, once for the key and once for the
  // reason. Rows about receivers and ids need a data source, because those checks run per source.
  // 1e400 exceeds the largest double, about 1.8e308, and the 17 MiB row lies just above the file
  // limit.
  const Case cases[] = {
      {"overflow.json", "{" + ok + R"(, "batch": 1e400})", R"(parse config "{file}": key "batch": number 1e400 is out of range)"},
      {"long.json", "{" + ok + R"(, "datasource": [{"iops": )" + std::string(400, '7') + "}]}",
       R"(parse config "{file}": key "datasource[0].iops": number 77777777777777777777777777777777... (400 characters) does not fit in 64 bits)"},
      {"long.yaml", "batch: " + std::string(400, '9') + "\n",
       R"(parse config "{file}": key "batch": number 99999999999999999999999999999999... (400 characters) does not fit in 64 bits)"},
      {"overflow.yaml", "monitor:\n  duration: 1e400\n", R"(parse config "{file}": key "monitor.duration": number 1e400 is out of range)"},
      {"cycle.yaml", "a: &x [*x]\n", "nesting deeper than 64 levels (or an alias that contains itself)"},
      {"laughs.yaml", laughs, "more than 100000 values"},
      // Texts that are not UTF-8 (Latin-1 here) would not survive the runtime copy unchanged.
      {"latin1.yaml", "push_url: http://h:1\ncontrol_password: p\xe4ss\n",
       R"(parse config "{file}": key "control_password": a value that is not UTF-8 text)"},
      {"latin1key.yaml", "push_url: http://h:1\nmonitor: {labels: {r\xe9gion: x}}\n",
       R"(parse config "{file}": key "monitor.labels": a key that is not UTF-8 text)"},
      {"deep.json", R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       R"(parse config "{file}": key "x[0][0][0])"},
      {"deep.json", R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}", "nesting deeper than 64 levels"},
      {"deep.yaml", "x: " + std::string(100000, '[') + std::string(100000, ']') + "\n", R"(parse config "{file}": )"},
      {"deep.toml", "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n", R"(parse config "{file}": )"},
      {"dotted.toml", dotted + " = 1\n", R"(parse config "{file}": key "a.a.a.a.a)"},
      {"wide.json", R"({"x": [)" + [] { std::string v; for (int i = 0; i < 200000; ++i) v += "0,"; return v; }() + "0]}",
       "more than 100000 values"},
      {"big.json", "{" + ok + R"(, "x": ")" + std::string(17 << 20, 'x') + "\"}", R"(parse config "{file}": the file is larger than 16 MiB)"},
      // Hexadecimal numbers are exact: beyond the key's type or beyond 64 bits they are refused.
      {"hex.yaml", "cpu_limit: 0xFFFFFFFFFFFFFFFF\n",
       R"(load config file "{file}": key "cpu_limit": cannot convert 18446744073709551615 to an integer (out of range))"},
      {"hex20.yaml", "min_disk_free_space: 0xFFFFFFFFFFFFFFFFFFFF\n",
       R"(parse config "{file}": key "min_disk_free_space": number 0xFFFFFFFFFFFFFFFFFFFF does not fit in 64 bits)"},
      // Log sizes: negative or beyond the byte count.
      {"size.json", "{" + ok + R"(, "log": {"max_size": -1}})", "log.max_size must be between 0 and 1048576 (megabytes), not -1"},
      {"size.yaml", "push_url: http://h:1\nlog: {max_size: 9e12}\n",
       "log.max_size must be between 0 and 1048576 (megabytes), not 9000000000000"},
      {"backups.json", "{" + ok + R"(, "log": {"max_backups": 100001}})", "log.max_backups must be between 0 and 100000 (files), not 100001"},
      {"age.json", "{" + ok + R"(, "log": {"max_age": -7}})", "log.max_age must be between 0 and 36500 (days), not -7"},
      {"alerts.json", "{" + ok + R"(, "alert": {"max_per_minute": -1}})", "alert.max_per_minute must not be negative, not -1"},
      // Receiver URLs no request can use.
      {"host.json", R"({"push_url": "http://exa mple.com:80/x", "datasource": [{}]})",
       R"(parse receiver url fail: parse "http://exa mple.com:80/x": invalid character " " in host name)"},
      {"port.json", R"({"push_url": "http://example.com:99999/x", "datasource": [{}]})",
       R"(parse receiver url fail: parse "http://example.com:99999/x": invalid port ":99999" after host)"},
      // Ids that become the folder of the offset files.
      {"up.json", "{" + ok + R"(, "datasource": [{"app_id": "../x"}]})",
       R"(app_id "../x" cannot name the folder of the offset files: it must be one folder name (not "." or "..", no "/"))"},
      {"abs.json", "{" + ok + R"(, "datasource": [{"app_id": "/etc"}]})", R"(app_id "/etc" cannot name the folder)"},
      {"dots.json", "{" + ok + R"(, "datasource": [{"appid_in_data": true, "meta_name": ".."}]})",
       R"(meta_name ".." cannot name the folder)"},
      {"meta.json", "{" + ok + R"(, "datasource": [{"app_id": "a", "meta_name": "x/y"}]})", R"(meta_name "x/y" cannot name the folder)"},
      // A Sensors receiver knows no compression but gzip.
      {"sensor.json", "{" + ok + R"(, "datasource": [{"data_type": "sensor", "http_compress": "lz4"}]})",
       R"(data_type "sensor" cannot be sent with http_compress "lz4": use "gzip" or "none")"},
      {"sensor.yaml", "push_url: http://h:1\nhttp_compress: snappy\ndatasource: [{data_type: sensor}]\n",
       R"(data_type "sensor" cannot be sent with http_compress "snappy")"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure in this loop, including those that print only a piece of
    // the error text.
    SCOPED_TRACE(c.name);
    const auto file = dir_.Write(c.name, c.content);
    std::string want = c.want;
    // The path is known only after the file is written, so the placeholder is replaced here; 6 is
    // the length of "{file}". Just the first one is replaced, so a row may hold one at most.
    if (auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, file.string());
    auto cfg = Load(file);
    ASSERT_FALSE(cfg.ok());
    // The printed text is cut to 400 characters, so that a message gone wrong can't flood the log.
    EXPECT_NE(cfg.error().text().find(want), std::string::npos) << cfg.error().text().substr(0, 400);
    // Some inputs are megabytes long or nested 100000 deep. The bound makes sure that messages
    // shorten values and key paths and don't repeat them in full.
    EXPECT_LT(cfg.error().text().size(), 600u);
  }
  // The same bounds hold for a configuration given as a JSON text.
  auto text = ParseFerrowConfig(R"({"batch": -1e999})");
  ASSERT_FALSE(text.ok());
  // Failures of the reader begin with "parse config" and put "JSON text" where the path would
  // stand; failures to convert a value begin with "load config".
  EXPECT_EQ(text.error().text(), R"(parse config "JSON text": key "batch": number -1e999 is out of range)");
}

// Numbers load exactly, lists split at commas lose the blanks around their
// items, and a negative batch wait is no wait.
TEST_F(LoadTest, NumbersStayExactAndListsAndWaitsMeanWhatTheySay) {
  // Log sizes, backups and age stand exactly on their upper limits, which are therefore allowed.
  // The pattern list mixes spaces and a tab around its commas, and the tab must be kept when this
  // text is edited.
  auto cfg = Load(dir_.Write("daemon.yaml", R"(
push_url: http://h:1
min_disk_free_space: 0xFFFFFFFFFFFFFFFF
cpu_limit: 0x7FFFFFFFFFFFFFFF
ack_daemon_port: 1e-320
log: {max_size: 1048576, max_backups: 100000, max_age: 36500}
datasource:
  - file_patterns: "a.log, b.log ,	c.log"
    brokers: "b1:9092, b2:9092"
    topic: t
    interval_seconds: -5
  - interval_seconds: 7
)"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  // 2^64 - 1. A double holds only 53 bits exactly, so this fails if the hexadecimal text passes
  // through one.
  EXPECT_EQ(cfg->min_disk_free_space, 18446744073709551615u);
  EXPECT_EQ(cfg->cpu_limit, 9223372036854775807);
  // 1e-320 is tiny but not out of range for a double; as an integer it becomes 0.
  EXPECT_EQ(cfg->ack_daemon_port, 0);
  const auto& ds = cfg->datasource.at(0);
  EXPECT_EQ(ds.file_patterns, (std::vector<std::string>{"a.log", "b.log", "c.log"}));
  EXPECT_EQ(ds.brokers, (std::vector<std::string>{"b1:9092", "b2:9092"}));
  // -5 is treated as no wait, which counts as unset, so the default of 2 seconds applies.
  EXPECT_EQ(ds.max_batch_interval, 2s);
  EXPECT_EQ(cfg->datasource.at(1).max_batch_interval, 7s);

  // A negative top-level wait is inherited as no wait, not as a negative one.
  auto top = ParseFerrowConfig(R"({"push_url": "http://h:1", "interval_seconds": -3, "datasource": [{}]})");
  ASSERT_TRUE(top.ok()) << top.error().text();
  EXPECT_EQ(top->datasource[0].max_batch_interval, 2s);
}

TEST_F(LoadTest, SyntaxErrorsNameTheFileAndThePosition) {
  struct Case {
    const char* name;
    const char* content;
    const char* position;
  };
  const Case cases[] = {
      {"bad.json", "{\n  \"a\": 1,,\n}", "line 2, column 10"},
      {"bad.toml", "a = 1\nb = = 2\n", "line 2, column 5"},
      {"bad.yaml", "a: 1\nb: [1, 2\n", "line 3"},
  };
  for (const auto& c : cases) {
    auto file = dir_.Write(c.name, c.content);
    auto cfg = Load(file);
    ASSERT_FALSE(cfg.ok()) << c.name;
    // File name and position are looked for separately, so the wording around them is left to each
    // reader.
    EXPECT_NE(cfg.error().text().find(file.string()), std::string::npos) << cfg.error().text();
    EXPECT_NE(cfg.error().text().find(c.position), std::string::npos) << cfg.error().text();
  }
}

TEST_F(LoadTest, MissingNamedFileFails) {
  auto cfg = Load(dir_ / "nope.json");
  ASSERT_FALSE(cfg.ok());
  // Just the file name is required in the message; its wording isn't fixed by this test.
  EXPECT_NE(cfg.error().text().find("nope.json"), std::string::npos);
}

TEST_F(LoadTest, AFileOfExactlyTheSizeLimitLoads) {
  std::string text = R"({"push_url": "http://a:1"})";
  // Pads the text with blanks, which JSON allows after the value, to 16 * 1048576 = 16777216
  // bytes. The limit itself still loads; the 17 MiB file in the test above does not.
  text.resize(size_t{16} << 20, ' ');
  auto cfg = Load(dir_.Write("limit.json", text));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->push_url, "http://a:1");
}

// There is no push_url, so the source can't get a receiver URL. The error reaches the caller as it
// is, and no record with the source left out is returned.
TEST_F(LoadTest, DataSourceErrorFailsTheWholeLoad) {
  auto cfg = Load(dir_.Write("daemon.json", R"({"datasource": [{"app_id": "a"}]})"));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().text(), "receiverURL is empty");
}

// A load replaces the file settings in the store and doesn't merge into them. Otherwise a key
// deleted from the file would live on after a reload and be written back later.
TEST_F(LoadTest, ReloadReadsTheFileAgainIntoTheSameStore) {
  auto file = dir_.Write("daemon.json", R"({"push_url": "http://a:1", "only_first": 1})");
  ASSERT_TRUE(Load(file).ok());
  dir_.Write("daemon.json", R"({"push_url": "http://b:1"})");
  auto cfg = Load(file);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->push_url, "http://b:1");
  EXPECT_FALSE(store_.AllSettings().contains("only_first"));
}

}  // namespace
}  // namespace ferrow::configurations
