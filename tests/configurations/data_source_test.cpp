// Data-source completion: inheritance, defaults, clamps, derived values and
// the receiver URL. Configurations come as JSON text (no registered defaults).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "configurations/ferrow_config.h"

namespace ferrow::configurations {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Loads a configuration with one data source `ds` below the top-level keys `top`.
Result<FerrowConfig> LoadOne(json ds, json top = json::object()) {
  // A data source can't load without a usable push_url, so a caller that gives none gets a
  // loopback address. The check is for the key, not for its content: a caller that passes an empty
  // push_url keeps it, which the refusal test below needs.
  if (!top.contains("push_url")) top["push_url"] = "http://127.0.0.1:8991";
  // json::array makes the one-element list explicit, and it replaces a "datasource" that the
  // caller may have put into `top`.
  top["datasource"] = json::array({std::move(ds)});
  return ParseFerrowConfig(top.dump());
}

// Unwraps LoadOne for tests that expect success. gtest's ASSERT macros return void and can't stand
// in a function with a result, so a failed load is reported with EXPECT and an empty record is
// returned; the caller's own checks then still run on default values.
DataSourceConfig MustLoadOne(json ds, json top = json::object()) {
  auto cfg = LoadOne(std::move(ds), std::move(top));
  EXPECT_TRUE(cfg.ok()) << cfg.error().text();
  if (!cfg.ok()) return {};
  EXPECT_EQ(cfg->datasource.size(), 1u);
  return cfg->datasource.at(0);
}

// Takes scheme, host and port from push_url and drops user info, path, query and fragment. The
// scheme becomes lower case while the host keeps its spelling, and an IPv6 host keeps its
// brackets. "sensor" gets the path /sa, the other types here get /ferrow.
TEST(ReceiverURLTest, KeepsSchemeAndHostAndAppendsThePathOfTheDataType) {
  struct Case {
    std::string push_url;
    std::string data_type;
    std::string want;
  };
  const Case cases[] = {
      {"https://recv.example.com:8991/some/path?x=1#frag", "qv", "https://recv.example.com:8991/ferrow"},
      {"https://recv.example.com:8991/some/path?x=1", "sensor", "https://recv.example.com:8991/sa"},
      {"https://recv.example.com:8991/some/path?x=1", "csv", "https://recv.example.com:8991/ferrow"},
      {"http://10.0.0.1", "", "http://10.0.0.1/ferrow"},
      {"HTTP://Host.Example:80/", "qv", "http://Host.Example:80/ferrow"},
      {"http://user:pw@h:1/p", "qv", "http://h:1/ferrow"},
      {"http://[::1]:8991/x", "sensor", "http://[::1]:8991/sa"},
  };
  for (const auto& c : cases) {
    json ds = json::object();
    if (!c.data_type.empty()) ds["data_type"] = c.data_type;
    auto got = MustLoadOne(ds, {{"push_url", c.push_url}});
    EXPECT_EQ(got.receiver_url, c.want) << c.push_url << " " << c.data_type;
  }
}

// The whole error text is compared, not a part of it. The URL checks run while the data source is
// completed, which is why the otherwise empty source passed to LoadOne is needed.
TEST(ReceiverURLTest, RefusesMissingUnusableOrSpecialURLs) {
  struct Case {
    json top;
    std::string error;
  };
  // nlohmann turns a brace list into an object when each element is itself a two-element list that
  // starts with a text, so `{{"push_url", ""}}` is an object with one key. Keep the inner braces
  // when adding rows.
  const Case cases[] = {
      {{{"push_url", ""}}, "receiverURL is empty"},
      {{{"push_url", "http://h:1"}, {"specified_push_url", true}}, "do not support special receiverURL"},
      {{{"push_url", "recv.example.com:8991"}}, "parse receiver url fail: parse \"recv.example.com:8991\": invalid URI for request"},
      {{{"push_url", "/ferrow"}}, "parse receiver url fail: parse \"/ferrow\": invalid URI for request"},
      {{{"push_url", "http:///ferrow"}}, "parse receiver url fail: parse \"http:///ferrow\": missing host"},
      {{{"push_url", "ftp://h/x"}}, "parse receiver url fail: parse \"ftp://h/x\": unsupported protocol scheme \"ftp\""},
      {{{"push_url", "http://h:port/x"}}, "parse receiver url fail: parse \"http://h:port/x\": invalid port \":port\" after host"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadOne(json::object(), c.top);
    ASSERT_FALSE(cfg.ok()) << c.top.dump();
    EXPECT_EQ(cfg.error().text(), c.error);
  }
}

// The loaded receiver_url ends in /sa, and the check URL replaces that path with /check_appid. The
// app id is percent-encoded, "a&b c" to "a%26b%20c", because a bare "&" would end the appid
// parameter.
TEST(ReceiverURLTest, AppIdCheckURLUsesSchemeAndHostOfTheReceiver) {
  auto ds = MustLoadOne({{"app_id", "a&b c"}, {"data_type", "sensor"}}, {{"push_url", "https://r.example:8991/x?y"}});
  auto url = ds.ProcessReceiverAppidCheckURL();
  ASSERT_TRUE(url.ok()) << url.error().text();
  EXPECT_EQ(*url, "https://r.example:8991/check_appid?appid=a%26b%20c");

  // These two records are filled by hand, since a load would have refused an empty or relative URL
  // before the method could be called. The first error names the app id, the second the bad URL.
  DataSourceConfig empty;
  empty.app_id = "abc";
  EXPECT_EQ(empty.ProcessReceiverAppidCheckURL().error().text(), "datasource config receiver url is empty, appid: abc");
  DataSourceConfig bad;
  bad.receiver_url = "/only/a/path";
  EXPECT_EQ(bad.ProcessReceiverAppidCheckURL().error().text(),
            "parse receiver_url fail: /only/a/path parse \"/only/a/path\": invalid URI for request");
}

// Loads "{}" as the source with nothing but push_url at the top level, so these values come from
// the completion step alone. max_batch_size stays 0 because that field has no fallback of its own;
// a file load would give it a registered default.
TEST(DataSourceDefaultsTest, EmptySourceGetsEveryFixedDefault) {
  auto ds = MustLoadOne(json::object());
  EXPECT_EQ(ds.capacity, 1000);
  EXPECT_EQ(ds.batch, 10);  // no registered default for a JSON text
  EXPECT_EQ(ds.max_batch_size, 0);
  EXPECT_EQ(ds.send_thread_num, 3);
  EXPECT_EQ(ds.iops, 20000);
  EXPECT_EQ(ds.read_byte_number, 1024);
  EXPECT_EQ(ds.type, "file");
  EXPECT_EQ(ds.encoding, "utf-8");
  EXPECT_EQ(ds.max_batch_interval, 2s);
  EXPECT_EQ(ds.traverse_interval, 30s);
  EXPECT_EQ(ds.http_compress, "none");
  EXPECT_EQ(ds.data_format, "json");
  EXPECT_EQ(ds.data_type, "qv");
  EXPECT_EQ(ds.protocol, "none");
  EXPECT_EQ(ds.block_partitions_timeout, 40000);
  EXPECT_EQ(ds.rebalance_timeout, 60000);
  EXPECT_EQ(ds.session_timeout, 45000);
  EXPECT_EQ(ds.heart_beat_interval, 3000);
  EXPECT_EQ(ds.fetch_count, 10000);
  EXPECT_EQ(ds.fetch_time_out, 500);
  EXPECT_EQ(ds.auto_reset_offset, "earliest");
  // 50 MiB (50 * 1048576) for the whole fetch and 1 MiB for one partition.
  EXPECT_EQ(ds.fetch_max_bytes, 52428800);
  EXPECT_EQ(ds.fetch_max_partition_bytes, 1048576);
  EXPECT_EQ(ds.custom_json_cfg, CustomJSONCfg{});  // only the JSON-path format fills it
  EXPECT_FALSE(ds.app_pipe.has_value());
  EXPECT_EQ(ds.app_id, "");
}

// A value is looked up in the source first, then at the top level, and the limits are applied to
// the result. Zero counts as not set.
TEST(DataSourceDefaultsTest, ClampsAndInheritance) {
  struct Case {
    const char* name;
    json ds;
    json top;
    // One getter per row lets fields share a single table; std::function converts the result of
    // each lambda to int64_t.
    std::function<int64_t(const DataSourceConfig&)> field;
    int64_t want;
  };
  auto capacity = [](const DataSourceConfig& d) { return d.capacity; };
  auto batch = [](const DataSourceConfig& d) { return d.batch; };
  auto threads = [](const DataSourceConfig& d) { return d.send_thread_num; };
  // The interval is held as a duration, so it is reduced to a plain count of seconds to fit the
  // int64_t column. The cast cuts off fractions, so rows need whole seconds.
  auto wait_s = [](const DataSourceConfig& d) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d.max_batch_interval).count());
  };
  auto fetch_max = [](const DataSourceConfig& d) { return d.fetch_max_bytes; };
  auto fetch_count = [](const DataSourceConfig& d) { return d.fetch_count; };
  auto max_size = [](const DataSourceConfig& d) { return d.max_batch_size; };
  // Too small and too large are treated differently. A capacity of 50 and a thread count of 1 go
  // to the defaults 1000 and 3, while 500000 and 64 are cut to the upper limits 100000 and 10.
  // fetch_max_bytes is raised from 1 MiB to 50 MiB but 100 MiB passes unchanged.
  const Case cases[] = {
      {"capacity 50", {{"capacity", 50}}, json::object(), capacity, 1000},
      {"capacity 500000", {{"capacity", 500000}}, json::object(), capacity, 100000},
      {"capacity 5000", {{"capacity", 5000}}, json::object(), capacity, 5000},
      {"capacity from top", json::object(), {{"capacity", 2000}}, capacity, 2000},
      {"batch 0 no top", json::object(), json::object(), batch, 10},
      {"batch from top", json::object(), {{"batch", 500}}, batch, 500},
      {"batch own wins", {{"batch", 20}}, {{"batch", 500}}, batch, 20},
      {"batch 200000", {{"batch", 200000}}, json::object(), batch, 100000},
      {"threads 1", {{"send_thread_num", 1}}, json::object(), threads, 3},
      {"threads 64", {{"send_thread_num", 64}}, json::object(), threads, 10},
      {"threads from top", json::object(), {{"send_thread_num", 5}}, threads, 5},
      {"interval 120", {{"interval_seconds", 120}}, json::object(), wait_s, 60},
      {"interval 0", {{"interval_seconds", 0}}, json::object(), wait_s, 2},
      {"interval 7", {{"interval_seconds", 7}}, json::object(), wait_s, 7},
      {"interval from top", json::object(), {{"interval_seconds", 9}}, wait_s, 9},
      {"fetch_max_bytes 1 MiB", {{"fetch_max_bytes", 1048576}}, json::object(), fetch_max, 52428800},
      {"fetch_max_bytes 100 MiB", {{"fetch_max_bytes", 104857600}}, json::object(), fetch_max, 104857600},
      {"fetch_count -5", {{"fetch_count", -5}}, json::object(), fetch_count, 10000},
      {"max_batch_size from top", json::object(), {{"max_batch_size", 4096}}, max_size, 4096},
  };
  for (const auto& c : cases) {
    // Each row loads a new configuration, so no row sees what an earlier one set, and the name
    // printed on failure is enough to find the row.
    auto ds = MustLoadOne(c.ds, c.top);
    EXPECT_EQ(c.field(ds), c.want) << c.name;
  }
}

// "1m30s" is 60 + 30 = 90 seconds. An explicit "0s" stays zero, unlike a missing key, which gives
// 30 seconds.
TEST(DataSourceDefaultsTest, TraverseIntervalIsParsedAndBadTextFailsTheLoad) {
  EXPECT_EQ(MustLoadOne({{"traverse_dir_interval", "1m30s"}}).traverse_interval, 90s);
  EXPECT_EQ(MustLoadOne({{"traverse_dir_interval", "250ms"}}).traverse_interval, 250ms);
  auto bad = LoadOne({{"traverse_dir_interval", "soon"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "time: invalid duration \"soon\"");
  // ParseDuration itself accepts a sign, so "-5s" is refused by the configuration step afterwards,
  // with a message that names the key.
  auto negative = LoadOne({{"traverse_dir_interval", "-5s"}});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().text(), "traverse_dir_interval must not be negative: \"-5s\"");
  EXPECT_EQ(MustLoadOne({{"traverse_dir_interval", "0s"}}).traverse_interval, 0s);
}

// A name outside the known set, such as "zstd", falls back to "none" without an error. Known names
// are recognised in mixed case but keep the spelling they were given, so code that reads
// http_compress must compare without regard to case.
TEST(DataSourceDefaultsTest, HttpCompressIsNormalised) {
  struct Case {
    json ds;
    json top;
    const char* want;
  };
  const Case cases[] = {
      {{{"http_compress", "zstd"}}, json::object(), "none"},
      {{{"http_compress", "Snappy"}}, json::object(), "Snappy"},
      {{{"http_compress", "GZIP"}}, json::object(), "GZIP"},
      {{{"http_compress", "lzo"}}, json::object(), "lzo"},
      {json::object(), {{"http_compress", "lz4"}}, "lz4"},
      {json::object(), json::object(), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustLoadOne(c.ds, c.top).http_compress, c.want) << c.ds.dump() << c.top.dump();
  }
}

// The gzip level: inherited from the top level, 6 when unset, and a value
// outside 1..9 (or not a whole number) refused with the key in the message.
TEST(DataSourceDefaultsTest, HttpCompressLevelIsInheritedAndChecked) {
  struct Case {
    json ds;
    json top;
    int64_t want;     // 0: refused
    const char* err;  // part of the message
  };
  // A level of 0 counts as unset and gives 6, so it can't be a loaded result and is free to mark
  // refusal in `want`. The -1 row leaves http_compress at "none" and is refused all the same: the
  // check doesn't depend on gzip being in use.
  const Case cases[] = {
      {json::object(), json::object(), 6, ""},
      {json::object(), {{"http_compress_level", 1}}, 1, ""},
      {{{"http_compress_level", 9}}, {{"http_compress_level", 1}}, 9, ""},
      {{{"http_compress_level", 0}}, json::object(), 6, ""},
      {{{"http_compress_level", 10}, {"http_compress", "gzip"}}, json::object(), 0,
       "http_compress_level must be between 1 and 9: 10"},
      {{{"http_compress_level", -1}}, json::object(), 0, "http_compress_level must be between 1 and 9: -1"},
      {json::object(), {{"http_compress_level", 12}}, 0, "http_compress_level must be between 1 and 9: 12"},
      {{{"http_compress_level", "fast"}}, json::object(), 0, "http_compress_level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ds.dump() + " " + c.top.dump());
    auto got = LoadOne(c.ds, c.top);
    if (c.want != 0) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->datasource.at(0).http_compress_level, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // A substring is enough here, because the message for "fast" comes from the conversion step
      // and has more text around the key.
      EXPECT_NE(got.error().text().find(c.err), std::string::npos) << got.error().text();
    }
  }
}

// With appid_in_data the configured id "abc" is given up for the constant. The length check pins
// the constant's spelling as well: 6 + 1 + 7 + 1 + 5 = 20 characters.
TEST(DataSourceDefaultsTest, AppIdFromDataReplacesConfiguredAppId) {
  auto ds = MustLoadOne({{"appid_in_data", true}, {"app_id", "abc"}});
  EXPECT_EQ(ds.app_id, "ferrow_default_appid");
  EXPECT_EQ(std::string(kDefaultAppID).size(), 20u);
  EXPECT_EQ(MustLoadOne({{"app_id", "abc"}}).app_id, "abc");
}

// An app_pipe turns on appid_in_data by itself, and app_id is replaced as a result. Each id_map
// entry becomes a set in easy_map, whether it was given as a list or as a single value.
TEST(DataSourceDefaultsTest, AppPipeBuildsValueSetsAndRoutesByData) {
  json pipe = {{"attribute", "src"}, {"id_map", {{"x", {1, 2}}, {"y", "v"}, {"Z", 2.5}}}, {"default", "d"}};
  auto ds = MustLoadOne({{"app_id", "abc"}, {"app_pipe", pipe}});
  EXPECT_EQ(ds.app_id, "ferrow_default_appid");
  EXPECT_TRUE(ds.appid_in_data);
  ASSERT_TRUE(ds.app_pipe.has_value());
  const auto& m = ds.app_pipe->easy_map;
  ASSERT_EQ(m.size(), 3u);
  // nlohmann compares integers and floating-point numbers by value, so 1 and 1.0 are the same set
  // element and this comparison doesn't depend on which kind is stored.
  EXPECT_EQ(m.at("x"), (std::set<json>{1.0, 2.0}));
  EXPECT_TRUE(m.at("x").count(json(1)));  // an integer meets the stored number
  EXPECT_EQ(m.at("y"), (std::set<json>{"v"}));
  EXPECT_FALSE(m.at("y").count(json(1)));
  EXPECT_EQ(m.at("Z"), (std::set<json>{2.5}));  // app ids keep their spelling
  EXPECT_EQ(ds.app_pipe->default_, "d");
}

TEST(DataSourceDefaultsTest, TopLevelValuesAreInheritedBySourcesWithoutTheirOwn) {
  json top = {{"ignore_app_id_verify", true},
              {"http_timeout", "5s"},
              {"app_pipe", {{"attribute", "a"}, {"id_map", {{"k", "v"}}}}}};
  json own_pipe = {{"attribute", "b"}, {"id_map", {{"k2", "w"}}}};
  top["push_url"] = "http://h:1";
  // The first source sets nothing and must take everything from `top`; the second brings its own
  // pipe and timeout.
  top["datasource"] = json::array({json::object(), {{"app_pipe", own_pipe}, {"http_timeout", "1s"}}});
  auto cfg = ParseFerrowConfig(top.dump());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  const auto& a = cfg->datasource[0];
  const auto& b = cfg->datasource[1];
  EXPECT_TRUE(a.ignore_app_id_verify);
  EXPECT_EQ(a.http_timeout, "5s");
  EXPECT_EQ(b.http_timeout, "1s");
  // Both optionals must hold a pipe before the lines below dereference them.
  ASSERT_TRUE(a.app_pipe && b.app_pipe);
  EXPECT_EQ(a.app_pipe->attribute, "a");
  EXPECT_EQ(a.app_pipe->easy_map.at("k"), (std::set<json>{"v"}));
  EXPECT_EQ(b.app_pipe->attribute, "b");
  // A source's own pipe replaces the top-level one as a whole. The two id maps are not merged, so
  // "k" is missing here.
  EXPECT_EQ(b.app_pipe->easy_map.count("k"), 0u);
}

// The flag travels upwards only: one source that sets it raises the top-level value, but the other
// source keeps false.
TEST(DataSourceDefaultsTest, SkipParserErrorOfOneSourceRaisesTheTopLevelValue) {
  json top = {{"push_url", "http://h:1"}, {"datasource", {json::object(), {{"skip_parser_error", true}}}}};
  auto cfg = ParseFerrowConfig(top.dump());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_TRUE(cfg->skip_parser_error);
  EXPECT_FALSE(cfg->datasource[0].skip_parser_error);

  top["datasource"] = {json::object()};
  EXPECT_FALSE(ParseFerrowConfig(top.dump())->skip_parser_error);
}

// Only empty names are filled, so the given "$.user" stays and the remaining names get their "#"
// defaults.
TEST(DataSourceDefaultsTest, JsonPathFormatFillsEmptyFieldNames) {
  auto ds = MustLoadOne({{"data_format", kDataFormatJSONPath}, {"custom_json_cfg", {{"distinctId", "$.user"}}}});
  const auto& c = ds.custom_json_cfg;
  EXPECT_EQ(c.distinctId, "$.user");
  EXPECT_EQ(c.accountId, "#account_id");
  EXPECT_EQ(c.appId, "#app_id");
  EXPECT_EQ(c.uuid, "#uuid");
  EXPECT_EQ(c.type, "#type");
  EXPECT_EQ(c.time, "#time");
  EXPECT_EQ(c.ip, "#ip");
  EXPECT_EQ(c.eventName, "#event_name");
  EXPECT_EQ(c.eventId, "#event_id");
  EXPECT_EQ(c.firstCheckId, "#first_check_id");
}

// "huawei" turns disable_tls on, "tencent" turns it off even against an explicit true, and with
// "aws" the configured true stands.
TEST(DataSourceDefaultsTest, CloudProviderDecidesTls) {
  EXPECT_TRUE(MustLoadOne({{"cloud_provider", "huawei"}}).disable_tls);
  EXPECT_FALSE(MustLoadOne({{"cloud_provider", "tencent"}, {"disable_tls", true}}).disable_tls);
  EXPECT_TRUE(MustLoadOne({{"cloud_provider", "aws"}, {"disable_tls", true}}).disable_tls);
}

// The input gives a second run something to spoil: capacity already raised from 50 to 1000, a
// receiver URL already cut down from one with a path and query, and value sets already built from
// id_map.
TEST(DataSourceDefaultsTest, PreparationIsIdempotent) {
  auto cfg = LoadOne({{"capacity", 50}, {"app_pipe", {{"id_map", {{"x", {1}}}}}}},
                     {{"push_url", "http://h:1/p?q"}});
  ASSERT_TRUE(cfg.ok());
  // prepare works on a copy, so the loaded record stays as the reference.
  FerrowConfig again = *cfg;
  ASSERT_TRUE(again.prepare().ok());
  EXPECT_EQ(again, *cfg);
}

// Without a daemon_port the URL has no port part at all, rather than ":0".
TEST(ServerTest, RemoteControlURL) {
  Server s;
  s.host = "10.1.2.3";
  EXPECT_EQ(s.GetRemoteCtrlURL(), "http://10.1.2.3");
  s.daemon_port = 25001;
  EXPECT_EQ(s.GetRemoteCtrlURL(), "http://10.1.2.3:25001");
}

// A configuration with servers needs HOME to load, and this test takes it from the environment it
// runs in. The first server inherits each deploy value; the second keeps its own user and port.
TEST(ServerTest, ServersTakeTopLevelDeployValuesAndKnownHostsFromHome) {
  json top = {{"push_url", "http://h:1"},
              {"user", "deploy"},
              {"ssh_port", 2222},
              {"daemon_port", 25500},
              {"password", "pw"},
              {"deploy_dir", "/opt/f"},
              {"servers", {{{"host", "a"}}, {{"host", "b"}, {"user", "other"}, {"daemon_port", 26000}}}}};
  auto cfg = ParseFerrowConfig(top.dump());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  ASSERT_EQ(cfg->servers.size(), 2u);
  EXPECT_EQ(cfg->servers[0].user, "deploy");
  EXPECT_EQ(cfg->servers[0].ssh_port, 2222);
  EXPECT_EQ(cfg->servers[0].daemon_port, 25500);
  EXPECT_EQ(cfg->servers[0].password, "pw");
  EXPECT_EQ(cfg->servers[0].deploy_dir, "/opt/f");
  EXPECT_EQ(cfg->servers[1].user, "other");
  EXPECT_EQ(cfg->servers[1].daemon_port, 26000);
  EXPECT_EQ(cfg->servers[1].GetRemoteCtrlURL(), "http://b:26000");
}

// Sets or clears HOME for one test and puts the old value back.
class HomeGuard {
 public:
  explicit HomeGuard(const char* value) {
    // The old value is copied into a string before setenv or unsetenv runs, because the pointer
    // from getenv may no longer be valid after that.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) ::setenv("HOME", value, 1);
    else ::unsetenv("HOME");
  }
  // Runs on an early return from a failed ASSERT too, so later tests see the old HOME. The
  // environment belongs to the whole process.
  ~HomeGuard() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Empty when HOME was not set at all, which differs from HOME set to an empty text.
  std::optional<std::string> old_;
};

TEST(ServerTest, KnownHostsComeFromTheHomeDirectoryWhichMustBeKnown) {
  json top = {{"push_url", "http://h:1"}, {"servers", {{{"host", "a"}}}}};
  {
    HomeGuard home("/home/tester");
    auto cfg = ParseFerrowConfig(top.dump());
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(cfg->known_hosts_file_path, "/home/tester/.ssh/known_hosts");
  }
  {
    // HOME stays cleared to the end of this block, so the load without servers below is tested
    // under the same condition.
    HomeGuard home(nullptr);
    auto cfg = ParseFerrowConfig(top.dump());
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().text(), "$HOME is not defined");
    top.erase("servers");
    EXPECT_TRUE(ParseFerrowConfig(top.dump()).ok());  // only servers need it
  }
}

TEST(PrepareTest, MinDiskFreeSpaceDefaultsOnlyWhenZero) {
  struct Case {
    json top;
    uint64_t want;
  };
  // A missing key and an explicit 0 both give 1048576. The last row is 2^64 - 1 given as text,
  // which a detour through a signed or floating-point number would spoil.
  const Case cases[] = {
      {{{"push_url", "http://h:1"}}, 1048576},
      {{{"push_url", "http://h:1"}, {"min_disk_free_space", 0}}, 1048576},
      {{{"push_url", "http://h:1"}, {"min_disk_free_space", 2048}}, 2048},
      {{{"push_url", "http://h:1"}, {"min_disk_free_space", "18446744073709551615"}}, UINT64_MAX},
  };
  for (const auto& c : cases) {
    auto cfg = ParseFerrowConfig(c.top.dump());
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(cfg->min_disk_free_space, c.want) << c.top.dump();
  }
}

}  // namespace
}  // namespace ferrow::configurations
