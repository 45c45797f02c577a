#pragma once
// The records that make up a ferrow configuration.
//
// Member names are the configuration keys (snake case; `rebalance_timeout` is the
// key "reBalance_timeout", keys match without regard to case). Members that are
// not keys are marked "derived": preparation (prepare / initDsConfig) fills them.
//
// Shared key groups (output, deploy, data format, files, Kafka) sit on the level
// of the record that contains them, so the records INHERIT them: a data source's
// batch size reads `ds.batch`, its patterns `ds.file_patterns`, and a group can
// be handed on by reference as `static_cast<const OutputConfigs&>(ds)`.
//
// Values of type "any" (filter `value`, `id_map` values, `conf`) are
// nlohmann::json. A record that may be absent is a std::optional.
//
// All records are plain values; after preparation they are read-only.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "utils/result.h"

namespace ferrow::configurations {

// The app id that stands for "the records carry their own app id".
inline constexpr const char* kDefaultAppID = "ferrow_default_appid";

// The `data_format` value that selects JSON-path extraction (the other value is "json").
inline constexpr const char* kDataFormatJSONPath = "jsonpath";

// Output group: top level (defaults of every data source) and every data source.
struct OutputConfigs {
  int64_t capacity = 0;           // queue capacity of a runner
  int64_t batch = 0;              // maximum records per batch
  int64_t max_batch_size = 0;     // maximum bytes per batch
  int64_t interval_seconds = 0;   // maximum seconds a batch waits
  int64_t send_thread_num = 0;    // sender threads
  std::string http_timeout;       // time-out of the HTTP output (duration text)
  std::string http_compress;      // "gzip", "lz4", "lzo", "snappy" or "none"
  int64_t http_compress_level = 0;  // gzip level 1 (fastest) to 9 (smallest); 0: unset (6)

  // derived: how long a batch may wait (from interval_seconds; 2 s when 0, at most 60 s)
  std::chrono::nanoseconds max_batch_interval{0};

  bool operator==(const OutputConfigs&) const = default;
};

// Deploy group: top level and every server record. Only `daemon_port` and
// `transporter_port` are acted on; the rest is defaulted and written back.
struct DeployConfiguration {
  std::string user;
  int64_t ssh_port = 0;
  int64_t daemon_port = 0;
  int64_t transporter_port = 0;  // 0 = a free port is chosen by the transporter
  std::string deploy_dir;
  std::string password;
  std::string identity_file;

  bool operator==(const DeployConfiguration&) const = default;
};

// Entry of `servers`.
struct Server : DeployConfiguration {
  std::string host;
  int64_t ferrow_max_logging_age = 0;

  // "http://<host>:<daemon_port>", or "http://<host>" when daemon_port is 0.
  // The host is used as it stands (it must not carry a scheme).
  std::string GetRemoteCtrlURL() const;

  bool operator==(const Server&) const = default;
};

// The `logging` record. LogDest and MetaDataPath are never read from a file.
struct LoggingConfigs {
  int64_t ferrow_max_logging_age = 0;

  std::string log_dest;        // derived: <executable dir>/log
  std::string meta_data_path;  // derived: <executable dir>/runtime/meta (offset files)

  bool operator==(const LoggingConfigs&) const = default;
};

// The `app_pipe` record: routes records to app ids by one property.
struct AppPipe {
  std::string attribute;                        // property that selects the app id
  std::map<std::string, nlohmann::json> id_map; // app id -> one value or a list of values
  std::string default_;                         // key "default": app id when nothing matches

  // derived: app id -> the set of its values. Values keep their kind (text
  // stays text); every number is held as a floating-point number, whichever
  // format it came from, so that 1 from TOML and 1.0 from JSON meet.
  std::map<std::string, std::set<nlohmann::json>> easy_map;

  bool operator==(const AppPipe&) const = default;
};

struct JSONMapping {
  std::string key;
  std::string value;

  bool operator==(const JSONMapping&) const = default;
};

// `custom_json_cfg`: JSON paths of an event's fields (keys are camel case).
struct CustomJSONCfg {
  std::string accountId;
  std::string appId;
  std::string distinctId;
  std::string uuid;
  std::string type;
  std::string time;
  std::string ip;
  std::string eventName;
  std::string eventId;
  std::string firstCheckId;
  std::vector<JSONMapping> properties;

  bool operator==(const CustomJSONCfg&) const = default;
};

// Data-format group of a data source. The user_set_* members are the keys
// "UserSetAccountId" ... when read and "user_set_account_id" ... when written
// (both spellings are accepted when read).
struct DataFormatCfg {
  bool add_uuid = false;
  std::string data_format;  // "json" or kDataFormatJSONPath
  std::string csv_spliter;
  std::string user_set_account_id;
  std::string user_set_distinct_id;
  std::string user_set_type;
  std::string user_set_time_column;
  std::string user_set_time_format;
  std::string user_set_event_name;
  std::vector<std::string> user_set_event_columns;
  nlohmann::json conf;      // null when absent
  CustomJSONCfg custom_json_cfg;

  bool operator==(const DataFormatCfg&) const = default;
};

// Files group of a data source.
struct FilesConfig {
  std::vector<std::string> file_patterns;
  std::string encoding;
  std::vector<std::string> ignore_files;
  std::string traverse_dir_interval;  // duration text such as "30s" or "1m30s"
  std::string file_read_order_by;
  std::string file_read_order;
  std::string file_identify_type;     // "inode" or "fname"
  int64_t offset_remove = 0;
  std::string unit_remove;
  bool remove_dirs = false;

  // derived: the parsed traverse_dir_interval (30 s when the text is empty)
  std::chrono::nanoseconds traverse_interval{0};

  bool operator==(const FilesConfig&) const = default;
};

// Kafka group of a data source. Time-outs are milliseconds.
struct KafkaConfig {
  std::string topic;
  std::vector<std::string> brokers;
  bool read_committed = false;
  std::string consumer_group;
  bool auto_commit = false;
  std::string auto_reset_offset;
  std::string protocol;
  std::string username;
  std::string password;
  std::string instance;
  int64_t fetch_count = 0;
  int64_t fetch_time_out = 0;
  bool disable_tls = false;
  std::string cloud_provider;
  bool block_partitions_revoked = false;
  int64_t block_partitions_timeout = 0;
  int64_t rebalance_timeout = 0;  // key "reBalance_timeout"
  int64_t session_timeout = 0;
  int64_t heart_beat_interval = 0;
  int64_t fetch_max_bytes = 0;
  int32_t fetch_max_partition_bytes = 0;

  bool operator==(const KafkaConfig&) const = default;
};

// Entry of `filters`. The compiled regular expression is NOT part of this
// record: the filter middleware compiles `value` when it builds its chain.
struct Filter {
  std::string key;
  nlohmann::json value;  // any; numbers of every format are accepted
  std::string type;
  bool is_whole = false;

  bool operator==(const Filter&) const = default;
};

struct HandShake {
  uint64_t protocol_version = 0;
  std::string magic_cookie_key;
  std::string magic_cookie_value;

  bool operator==(const HandShake&) const = default;
};

// The `parser` record: an external parser plugin.
struct ParserConfig {
  std::string cmd;
  bool depend_sh = false;
  HandShake hand_shake;
  bool split = false;
  std::string separator;
  std::string index_separator;
  std::string batch_separator;

  bool operator==(const ParserConfig&) const = default;
};

struct AlertOutConfig {
  std::string feishu_robot_hook;

  bool operator==(const AlertOutConfig&) const = default;
};

// The `alert` record. `receiver` is "dev" for files when not given.
struct AlertConfig {
  std::string receiver;
  bool enabled = false;
  std::string extra;
  AlertOutConfig out_cfg;
  // Alerts of one kind from one source delivered per minute; the rest are
  // counted into one summary. 0 means 10; negative values are refused.
  int64_t max_per_minute = 10;

  bool operator==(const AlertConfig&) const = default;
};

struct MonitorServerConfig {
  bool enabled = false;
  int64_t port = 0;

  bool operator==(const MonitorServerConfig&) const = default;
};

// The `monitor` record (Prometheus).
struct MonitorConfig {
  int64_t duration = 0;
  int64_t calc_duration = 0;
  std::string namespace_;  // key "namespace"
  bool disable = false;
  std::string push_gateway;
  std::string password;
  std::string username;
  std::string job_name;
  std::map<std::string, std::string> labels;
  bool disable_default_go_collector = false;
  MonitorServerConfig server;

  bool operator==(const MonitorConfig&) const = default;
};

struct FerrowConfig;

// One entry of `datasource`: one runner.
struct DataSourceConfig : OutputConfigs, DataFormatCfg, FilesConfig, KafkaConfig {
  std::string app_id;
  bool appid_in_data = false;
  std::string meta_name;
  std::optional<AppPipe> app_pipe;
  std::string timezone;
  bool send_raw = false;
  int64_t iops = 0;
  bool limit = false;
  int64_t read_byte_number = 0;
  bool flush_appid = false;
  std::string type;                 // "file" or "kafka"
  bool ignore_app_id_verify = false;
  std::string data_type;            // "qv" or "sensor"
  bool skip = false;
  std::string data_source_marker;
  std::string data_source_marker_from_env;
  bool number_to_string = false;
  std::optional<ParserConfig> parser;
  std::vector<Filter> filters;
  bool white_filter = false;
  bool skip_error = false;
  bool skip_parser_error = false;

  // derived: scheme://host[:port]/<"ferrow" or "sa"> from push_url
  std::string receiver_url;
  // derived: the inherited specified_push_url (true is refused)
  bool specified_push_url = false;

  // Applies the data-source defaults, clamps and derivations in their fixed
  // order, then processReceiverURL. `top` supplies inherited values; its
  // skip_parser_error is raised when this source sets its own.
  Status initDsConfig(FerrowConfig& top);

  // Derives receiver_url. Errors: "receiverURL is empty",
  // "parse receiver url fail: <why>", "do not support special receiverURL".
  Status processReceiverURL();

  // The receiver's app id check: "<scheme>://<host>/check_appid?appid=<app_id>",
  // the app id inserted as it stands. Errors: "datasource config receiver url is
  // empty, appid: <app_id>", "parse receiver_url fail: <url> <why>".
  Result<std::string> ProcessReceiverAppidCheckURL() const;

  bool operator==(const DataSourceConfig&) const = default;
};

// The whole configuration.
struct FerrowConfig : OutputConfigs, DeployConfiguration {
  std::string push_url;
  bool specified_push_url = false;
  int64_t cpu_limit = 0;
  std::vector<DataSourceConfig> datasource;
  std::vector<Server> servers;
  LoggingConfigs logging;
  bool debug = false;  // debug group
  AlertConfig alert;
  std::optional<MonitorConfig> monitor;
  std::string known_hosts_file_path;
  bool ignore_app_id_verify = false;
  int64_t log_age = 0;
  int64_t ack_daemon_port = 0;
  int64_t ack_command_port = 0;
  std::optional<AppPipe> app_pipe;
  std::optional<log::Config> log;
  uint64_t min_disk_free_space = 0;  // kilobytes
  std::string control_username;
  std::string control_password;
  bool skip_parser_error = false;

  // Completes the record: min_disk_free_space, servers, every data source.
  Status prepare();

  // Writes the effective configuration to `path` (format by extension: .json,
  // .toml, .yaml/.yml), merged into the process-wide file settings store.
  // The file is created with mode 0600 (it holds passwords).
  Status WriteToFile(const std::string& path) const;

  bool operator==(const FerrowConfig&) const = default;
};

}  // namespace ferrow::configurations
