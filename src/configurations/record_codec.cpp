// Filling records from a settings tree and encoding them back.
//
// Every record lists its keys once, in VisitFields; the decoder and the
// encoder both walk that list. Conversion is lenient and happens only here:
// text holding a number or boolean fills a number or boolean key, a single text
// fills a list of texts by splitting at commas, a single value fills a list of
// one, and any number fills a key that takes any value.

#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

#include "configurations/ferrow_config.h"
#include "configurations/tree.h"
#include "log/format.h"

namespace ferrow::configurations {

using nlohmann::json;

namespace {

// Converts between a JSON tree and the configuration records, and lists the keys the records
// accept. One VisitFields per record names its keys, and three visitors walk it: DecodeVisitor
// fills members, EncodeVisitor builds an object, and ListVisitor collects paths and kinds. The
// overload of Decode or Encode is picked by member type, and records inside records recurse
// through the same visitors. A DecodeContext travels along the whole decode, holding the current
// key path and the first error, after which no further keys are read.
template <typename Base, typename R>
auto& AsBase(R& r) {
  // The decoder passes mutable records while the encoder and the key listing pass const ones.
  // Keeping the constness here lets one VisitFields body serve both.
  if constexpr (std::is_const_v<R>) {
    return static_cast<const Base&>(r);
  } else {
    return static_cast<Base&>(r);
  }
}

// The match is exact apart from const. A Server is also a DeployConfiguration, but it must not
// select that overload, so a group's keys are reached only through an explicit AsBase call.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// ---- key lists ----
// v(key, member) for a key; v.Alias(written key, other accepted key, member)
// for a key with two spellings.

template <typename V, RecordOf<OutputConfigs> R>
void VisitFields(V& v, R& r) {
  v("capacity", r.capacity);
  v("batch", r.batch);
  v("max_batch_size", r.max_batch_size);
  v("interval_seconds", r.interval_seconds);
  v("send_thread_num", r.send_thread_num);
  v("http_timeout", r.http_timeout);
  v("http_compress", r.http_compress);
  v("http_compress_level", r.http_compress_level);
}

template <typename V, RecordOf<DeployConfiguration> R>
void VisitFields(V& v, R& r) {
  v("user", r.user);
  v("ssh_port", r.ssh_port);
  v("daemon_port", r.daemon_port);
  v("transporter_port", r.transporter_port);
  v("deploy_dir", r.deploy_dir);
  v("password", r.password);
  v("identity_file", r.identity_file);
}

template <typename V, RecordOf<Server> R>
void VisitFields(V& v, R& r) {
  v("host", r.host);
  // The group is visited with the same visitor, so its keys land on the same level as "host" and
  // not in a nested table.
  VisitFields(v, AsBase<DeployConfiguration>(r));
  v("ferrow_max_logging_age", r.ferrow_max_logging_age);
}

template <typename V, RecordOf<LoggingConfigs> R>
void VisitFields(V& v, R& r) {
  v("ferrow_max_logging_age", r.ferrow_max_logging_age);
}

template <typename V, RecordOf<log::Config> R>
void VisitFields(V& v, R& r) {
  v("max_age", r.max_age);
  v("max_size", r.max_size);
  v("max_backups", r.max_backups);
  v("level", r.level);
}

template <typename V, RecordOf<AppPipe> R>
void VisitFields(V& v, R& r) {
  v("attribute", r.attribute);
  v("id_map", r.id_map);
  // "default" is a C++ keyword, hence the underscore on the member; the key itself has none.
  v("default", r.default_);
}

template <typename V, RecordOf<JSONMapping> R>
void VisitFields(V& v, R& r) {
  v("key", r.key);
  v("value", r.value);
}

template <typename V, RecordOf<CustomJSONCfg> R>
void VisitFields(V& v, R& r) {
  v("accountId", r.accountId);
  v("appId", r.appId);
  v("distinctId", r.distinctId);
  v("uuid", r.uuid);
  v("type", r.type);
  v("time", r.time);
  v("ip", r.ip);
  v("eventName", r.eventName);
  v("eventId", r.eventId);
  v("firstCheckId", r.firstCheckId);
  v("properties", r.properties);
}

template <typename V, RecordOf<DataFormatCfg> R>
void VisitFields(V& v, R& r) {
  v("add_uuid", r.add_uuid);
  v("data_format", r.data_format);
  v("csv_spliter", r.csv_spliter);
  v.Alias("user_set_account_id", "UserSetAccountId", r.user_set_account_id);
  v.Alias("user_set_distinct_id", "UserSetDistinctId", r.user_set_distinct_id);
  v.Alias("user_set_type", "UserSetType", r.user_set_type);
  v.Alias("user_set_time_column", "UserSetTimeColumn", r.user_set_time_column);
  v.Alias("user_set_time_format", "UserSetTimeFormat", r.user_set_time_format);
  v.Alias("user_set_event_name", "UserSetEventName", r.user_set_event_name);
  v.Alias("user_set_event_columns", "UserSetEventColumns", r.user_set_event_columns);
  v("conf", r.conf);
  v("custom_json_cfg", r.custom_json_cfg);
}

template <typename V, RecordOf<FilesConfig> R>
void VisitFields(V& v, R& r) {
  v("file_patterns", r.file_patterns);
  v("encoding", r.encoding);
  v("ignore_files", r.ignore_files);
  v("traverse_dir_interval", r.traverse_dir_interval);
  v("file_read_order_by", r.file_read_order_by);
  v("file_read_order", r.file_read_order);
  v("file_identify_type", r.file_identify_type);
  v("offset_remove", r.offset_remove);
  v("unit_remove", r.unit_remove);
  v("remove_dirs", r.remove_dirs);
}

template <typename V, RecordOf<KafkaConfig> R>
void VisitFields(V& v, R& r) {
  v("topic", r.topic);
  v("brokers", r.brokers);
  v("read_committed", r.read_committed);
  v("consumer_group", r.consumer_group);
  v("auto_commit", r.auto_commit);
  v("auto_reset_offset", r.auto_reset_offset);
  v("protocol", r.protocol);
  v("username", r.username);
  v("password", r.password);
  v("instance", r.instance);
  v("fetch_count", r.fetch_count);
  v("fetch_time_out", r.fetch_time_out);
  v("disable_tls", r.disable_tls);
  v("cloud_provider", r.cloud_provider);
  v("block_partitions_revoked", r.block_partitions_revoked);
  v("block_partitions_timeout", r.block_partitions_timeout);
  v("reBalance_timeout", r.rebalance_timeout);
  v("session_timeout", r.session_timeout);
  v("heart_beat_interval", r.heart_beat_interval);
  v("fetch_max_bytes", r.fetch_max_bytes);
  v("fetch_max_partition_bytes", r.fetch_max_partition_bytes);
}

template <typename V, RecordOf<Filter> R>
void VisitFields(V& v, R& r) {
  v("key", r.key);
  v("value", r.value);
  v("type", r.type);
  v("is_whole", r.is_whole);
}

template <typename V, RecordOf<HandShake> R>
void VisitFields(V& v, R& r) {
  v("protocol_version", r.protocol_version);
  v("magic_cookie_key", r.magic_cookie_key);
  v("magic_cookie_value", r.magic_cookie_value);
}

template <typename V, RecordOf<ParserConfig> R>
void VisitFields(V& v, R& r) {
  v("cmd", r.cmd);
  v("depend_sh", r.depend_sh);
  v("hand_shake", r.hand_shake);
  v("split", r.split);
  v("separator", r.separator);
  v("index_separator", r.index_separator);
  v("batch_separator", r.batch_separator);
}

template <typename V, RecordOf<AlertOutConfig> R>
void VisitFields(V& v, R& r) {
  v("feishu_robot_hook", r.feishu_robot_hook);
}

template <typename V, RecordOf<AlertConfig> R>
void VisitFields(V& v, R& r) {
  v("receiver", r.receiver);
  v("enabled", r.enabled);
  v("extra", r.extra);
  v("out_cfg", r.out_cfg);
  v("max_per_minute", r.max_per_minute);
}

template <typename V, RecordOf<MonitorServerConfig> R>
void VisitFields(V& v, R& r) {
  v("enabled", r.enabled);
  v("port", r.port);
}

template <typename V, RecordOf<MonitorConfig> R>
void VisitFields(V& v, R& r) {
  v("duration", r.duration);
  v("calc_duration", r.calc_duration);
  v("namespace", r.namespace_);
  v("disable", r.disable);
  v("push_gateway", r.push_gateway);
  v("password", r.password);
  v("username", r.username);
  v("job_name", r.job_name);
  v("labels", r.labels);
  v("disable_default_go_collector", r.disable_default_go_collector);
  v("server", r.server);
}

template <typename V, RecordOf<DataSourceConfig> R>
void VisitFields(V& v, R& r) {
  v("app_id", r.app_id);
  v("appid_in_data", r.appid_in_data);
  v("meta_name", r.meta_name);
  v("app_pipe", r.app_pipe);
  v("timezone", r.timezone);
  v("send_raw", r.send_raw);
  v("iops", r.iops);
  v("limit", r.limit);
  v("read_byte_number", r.read_byte_number);
  v("flush_appid", r.flush_appid);
  // These four groups share one table with the keys around them. A key name repeated between them
  // would make the decoder fill two members from one entry and the encoder keep only the later
  // one.
  VisitFields(v, AsBase<DataFormatCfg>(r));
  VisitFields(v, AsBase<FilesConfig>(r));
  VisitFields(v, AsBase<KafkaConfig>(r));
  VisitFields(v, AsBase<OutputConfigs>(r));
  v("type", r.type);
  v("ignore_app_id_verify", r.ignore_app_id_verify);
  v("data_type", r.data_type);
  v("skip", r.skip);
  v("data_source_marker", r.data_source_marker);
  v("data_source_marker_from_env", r.data_source_marker_from_env);
  v("number_to_string", r.number_to_string);
  v("parser", r.parser);
  v("filters", r.filters);
  v("white_filter", r.white_filter);
  v("skip_error", r.skip_error);
  v("skip_parser_error", r.skip_parser_error);
}

template <typename V, RecordOf<FerrowConfig> R>
void VisitFields(V& v, R& r) {
  v("push_url", r.push_url);
  v("specified_push_url", r.specified_push_url);
  v("cpu_limit", r.cpu_limit);
  v("datasource", r.datasource);
  v("servers", r.servers);
  v("logging", r.logging);
  VisitFields(v, AsBase<OutputConfigs>(r));
  VisitFields(v, AsBase<DeployConfiguration>(r));
  v("debug", r.debug);
  v("alert", r.alert);
  v("monitor", r.monitor);
  v("known_hosts_file_path", r.known_hosts_file_path);
  v("ignore_app_id_verify", r.ignore_app_id_verify);
  v("log_age", r.log_age);
  v("ack_daemon_port", r.ack_daemon_port);
  v("ack_command_port", r.ack_command_port);
  v("app_pipe", r.app_pipe);
  v("log", r.log);
  v("min_disk_free_space", r.min_disk_free_space);
  v("control_username", r.control_username);
  v("control_password", r.control_password);
  v("skip_parser_error", r.skip_parser_error);
}

struct NullVisitor {
  template <typename T>
  void operator()(const char*, T&) {}
  template <typename T>
  void Alias(const char*, const char*, T&) {}
};

// True for a type that has a key list. The visitor's empty functions are enough, since only the
// existence of a matching VisitFields is tested. This separates records from plain values when an
// overload of Decode or Encode, or a branch in ListVisitor, is chosen.
template <typename T>
concept Record = requires(NullVisitor v, T& t) { VisitFields(v, t); };

// ---- decoding ----

struct DecodeContext {
  std::string_view source;
  std::string path;  // key path of the value being decoded, for errors
  std::optional<Error> error;

  // Only the first failure is kept, and its message is built at once from the current path. A
  // value whose text is over 80 bytes is cut to 77 plus "...".
  void Fail(const json& value, std::string_view problem) {
    if (error) return;
    // With the replace handler, text that is not valid UTF-8 is still shown; the default handler
    // would throw in the middle of reporting an error.
    std::string shown = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
    error = Errorf("load config {}: key {}: cannot convert {} to {}", source, log::Quote(path), shown, problem);
  }
};

// Only the listed spellings count, so "yes" or "tRUE" is refused. On false, `out` is left as it
// was.
bool ParseGoBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return out = true, true;
  for (auto f : kFalse)
    if (s == f) return out = false, true;
  return false;
}

// Integer text: optional sign, decimal or 0x/0o/0b prefixed digits, "_" between digits.
bool ParseIntText(std::string_view s, __int128& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one character after it: "0x" stays in base 10 and then fails at the
  // "x". A bare leading zero does not mean octal, so "010" is 10, while "0o10" is 8.
  if (s.size() > 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return false;
  __int128 v = 0;
  bool last_digit = false;
  for (char c : s) {
    // An underscore must follow a digit, and the check after the loop demands a digit at the end.
    // "1_000" gives 1000, while "_1", "1__0", "1_" and "0x_1F" are refused.
    if (c == '_') {
      if (!last_digit) return false;
      last_digit = false;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Letters are turned into 10 to 15 whatever the base, so this test is what refuses "1a" in
    // decimal and "0b12" in binary.
    if (d >= base) return false;
    v = v * base + d;
    // Checking after each digit keeps the 128-bit value from overflowing: before a step it is at
    // most 2^65, so even base 16 brings it only to about 2^69. The exact range of the target type
    // is checked later, in Decode.
    if (v > (static_cast<__int128>(1) << 65)) return false;  // far beyond any target
    last_digit = true;
  }
  if (!last_digit) return false;
  out = neg ? -v : v;
  return true;
}

template <typename Int>
  requires std::integral<Int>
void Decode(const json& v, Int& out, DecodeContext& ctx) {
  const char* kind = std::is_signed_v<Int> ? (sizeof(Int) == 4 ? "a 32-bit integer" : "an integer")
                                           : "an unsigned integer";
  __int128 value = 0;
  switch (v.type()) {
    case json::value_t::null:
      // Null leaves the member untouched, so a value it already had survives.
      return;
    case json::value_t::boolean:
      value = v.get<bool>() ? 1 : 0;
      break;
    case json::value_t::number_integer:
      value = v.get<int64_t>();
      break;
    case json::value_t::number_unsigned:
      value = v.get<uint64_t>();
      break;
    case json::value_t::number_float: {
      double d = v.get<double>();
      // Converting a NaN, an infinity or a huge double to an integer is undefined, so these are
      // stopped first. The limit lies a little above 2^64 (about 1.845e19), leaving the exact
      // decision to the range check below.
      if (!std::isfinite(d) || std::fabs(d) >= 1.9e19) return ctx.Fail(v, kind);
      // The fraction is dropped toward zero: 2.9 becomes 2 and -2.9 becomes -2.
      value = static_cast<__int128>(d);
      break;
    }
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Empty text sets the member to 0, unlike null, which keeps the old value.
      if (s.empty()) {
        value = 0;
        break;
      }
      if (!ParseIntText(s, value)) return ctx.Fail(v, kind);
      break;
    }
    default:
      return ctx.Fail(v, kind);
  }
  // Comparing in 128 bits covers signed and unsigned targets alike. For a 32-bit key 3000000000 is
  // refused because it exceeds 2147483647, and -1 for an unsigned key is refused instead of
  // wrapping to a huge number.
  if (value < static_cast<__int128>(std::numeric_limits<Int>::min()) ||
      value > static_cast<__int128>(std::numeric_limits<Int>::max())) {
    return ctx.Fail(v, std::string(kind) + " (out of range)");
  }
  out = static_cast<Int>(value);
}

// As a non-template, this overload is preferred for bool over the integral template, which would
// otherwise accept bool too and refuse 2 as out of range.
void Decode(const json& v, bool& out, DecodeContext& ctx) {
  switch (v.type()) {
    case json::value_t::null:
      return;
    case json::value_t::boolean:
      out = v.get<bool>();
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Any nonzero number is true, including 0.5. Text is stricter: "2" goes through ParseGoBool
      // and is refused.
      out = v.get<double>() != 0;
      return;
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) {
        out = false;
        return;
      }
      if (!ParseGoBool(s, out)) ctx.Fail(v, "a boolean");
      return;
    }
    default:
      ctx.Fail(v, "a boolean");
  }
}

// Text form of a scalar; false for lists and tables.
bool ScalarText(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
      out.clear();
      return true;
    case json::value_t::string:
      out = v.get<std::string>();
      return true;
    case json::value_t::boolean:
      // Booleans become "1" or "0", not "true" or "false".
      out.assign(1, v.get<bool>() ? '1' : '0');
      return true;
    case json::value_t::number_integer:
      out = std::to_string(v.get<int64_t>());
      return true;
    case json::value_t::number_unsigned:
      out = std::to_string(v.get<uint64_t>());
      return true;
    case json::value_t::number_float:
      out = fmt::format("{}", v.get<double>());
      return true;
    default:
      return false;
  }
}

void Decode(const json& v, std::string& out, DecodeContext& ctx) {
  if (v.is_null()) return;
  if (!ScalarText(v, out)) ctx.Fail(v, "a text");
}

void Decode(const json& v, std::vector<std::string>& out, DecodeContext& ctx) {
  if (v.is_null()) return;
  // The list is replaced, not extended. Because the clearing comes first, empty text yields an
  // empty list, whereas null above keeps the previous items.
  out.clear();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return;
    // "a.log, b.log" means the two patterns: blanks around an item are not
    // part of it (a pattern " b.log" would silently match nothing).
    size_t start = 0;
    // The loop runs once more after the last comma, so the final item is not lost. Empty items are
    // kept: "a,,b" gives "a", "" and "b", and a trailing comma adds one more empty text.
    while (true) {
      auto comma = s.find(',', start);
      std::string_view item = std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos
                                                                                          : comma - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      out.emplace_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return;
  }
  if (v.is_array()) {
    std::string base = ctx.path;
    for (size_t i = 0; i < v.size(); ++i) {
      std::string item;
      if (!ScalarText(v[i], item)) {
        // The index goes into the path only when an item fails, so the error names for example
        // "brokers[2]".
        ctx.path = fmt::format("{}[{}]", base, i);
        return ctx.Fail(v[i], "a text");
      }
      out.push_back(std::move(item));
    }
    return;
  }
  std::string item;
  if (!ScalarText(v, item)) return ctx.Fail(v, "a list of texts");
  out.push_back(std::move(item));
}

// Takes the value whole and cannot fail. Here null does overwrite the member, unlike in the other
// overloads.
void Decode(const json& v, json& out, DecodeContext&) { out = v; }

void Decode(const json& v, std::map<std::string, json>& out, DecodeContext& ctx) {
  if (v.is_null()) return;
  if (!v.is_object()) return ctx.Fail(v, "a table");
  out.clear();
  for (auto& [k, x] : v.items()) out[k] = x;
}

void Decode(const json& v, std::map<std::string, std::string>& out, DecodeContext& ctx) {
  if (v.is_null()) return;
  if (!v.is_object()) return ctx.Fail(v, "a table of texts");
  // The map is replaced as a whole, so entries it held before do not mix with those of the tree.
  out.clear();
  std::string base = ctx.path;
  for (auto& [k, x] : v.items()) {
    std::string text;
    if (!ScalarText(x, text)) {
      ctx.path = base + "." + k;
      return ctx.Fail(x, "a text");
    }
    out[k] = std::move(text);
  }
}

template <Record T>
void Decode(const json& v, T& out, DecodeContext& ctx);
template <Record T>
void Decode(const json& v, std::vector<T>& out, DecodeContext& ctx);
template <Record T>
void Decode(const json& v, std::optional<T>& out, DecodeContext& ctx);

struct DecodeVisitor {
  const json& obj;
  DecodeContext& ctx;

  template <typename T>
  void operator()(const char* key, T& field) {
    // VisitFields cannot break off its walk, so after a failure each remaining key is skipped
    // here.
    if (ctx.error) return;
    const json* v = FindKey(obj, key);
    if (!v) return;
    Field(key, *v, field);
  }

  template <typename T>
  void Alias(const char* key, const char* other, T& field) {
    if (ctx.error) return;
    // If both spellings are present, the written one wins and the other is not read. The spelling
    // that was found goes into the path, so an error names the key as the user wrote it.
    if (const json* v = FindKey(obj, key)) return Field(key, *v, field);
    if (const json* v = FindKey(obj, other)) return Field(other, *v, field);
  }

  template <typename T>
  void Field(const char* key, const json& v, T& field) {
    // Extends the path for the nested call and puts it back for the next key: "datasource[0]" and
    // "batch" give "datasource[0].batch". The top level has an empty path and gets no leading dot.
    std::string saved = ctx.path;
    ctx.path = saved.empty() ? std::string(key) : saved + "." + key;
    Decode(v, field, ctx);
    if (!ctx.error) ctx.path = std::move(saved);
  }
};

// Keys absent from the table leave their members alone, so defaults such as max_per_minute = 10
// survive. Keys in the table that no VisitFields names are ignored without an error.
template <Record T>
void Decode(const json& v, T& out, DecodeContext& ctx) {
  if (v.is_null()) return;
  if (!v.is_object()) return ctx.Fail(v, "a table");
  DecodeVisitor dv{v, ctx};
  VisitFields(dv, out);
}

template <Record T>
void Decode(const json& v, std::vector<T>& out, DecodeContext& ctx) {
  if (v.is_null()) return;
  out.clear();
  if (v.is_object()) {  // a single table fills a list of one
    out.emplace_back();
    Decode(v, out.back(), ctx);
    return;
  }
  if (!v.is_array()) return ctx.Fail(v, "a list of tables");
  std::string base = ctx.path;
  // The record is added before it is decoded, so a null entry still yields one with default
  // values. Indexes in the path match positions in the tree: the second entry is "[1]".
  for (size_t i = 0; i < v.size() && !ctx.error; ++i) {
    ctx.path = fmt::format("{}[{}]", base, i);
    out.emplace_back();
    Decode(v[i], out.back(), ctx);
  }
  if (!ctx.error) ctx.path = base;
}

template <Record T>
void Decode(const json& v, std::optional<T>& out, DecodeContext& ctx) {
  if (v.is_null()) return;
  // A record that is already there is filled further rather than reset. An empty table makes the
  // optional present with defaults, while null or a missing key leaves it as it was.
  if (!out) out.emplace();
  Decode(v, *out, ctx);
}

// ---- encoding ----

template <typename Int>
  requires std::integral<Int>
json Encode(const Int& v) {
  return v;
}
inline json Encode(const bool& v) { return v; }
json Encode(const std::string& v) { return v; }
json Encode(const std::vector<std::string>& v) { return v; }
json Encode(const json& v) { return v; }
json Encode(const std::map<std::string, json>& v) {
  json obj = json::object();
  for (auto& [k, x] : v) obj[k] = x;
  return obj;
}
json Encode(const std::map<std::string, std::string>& v) { return json(v); }

// These forms and EncodeVisitor call each other, so they are declared ahead. Argument-dependent
// lookup on the record types would not find later functions in this unnamed namespace.
template <Record T>
json Encode(const T& v);
template <Record T>
json Encode(const std::vector<T>& v);
template <Record T>
json Encode(const std::optional<T>& v);

struct EncodeVisitor {
  json& obj;

  template <typename T>
  void operator()(const char* key, const T& field) {
    json v = Encode(field);
    // Absent optionals arrive as discarded and an unset `conf` as null; both leave no key behind.
    // Zeros, false, empty texts and empty lists are still written.
    if (!v.is_null() && !v.is_discarded()) obj[key] = std::move(v);
  }
  template <typename T>
  void Alias(const char* key, const char*, const T& field) {
    (*this)(key, field);
  }
};

template <Record T>
json Encode(const T& v) {
  json obj = json::object();
  EncodeVisitor ev{obj};
  VisitFields(ev, v);
  return obj;
}

template <Record T>
json Encode(const std::vector<T>& v) {
  json arr = json::array();
  for (const auto& x : v) arr.push_back(Encode(x));
  return arr;
}

template <Record T>
json Encode(const std::optional<T>& v) {
  // The discarded value is a marker for EncodeVisitor and is not meant to be stored in the tree.
  if (!v) return json(json::value_t::discarded);
  return Encode(*v);
}

// ---- key listing ----

template <typename T>
struct KindOf;
template <>
struct KindOf<bool> {
  static constexpr const char* name = "bool";
};
template <>
struct KindOf<int64_t> {
  static constexpr const char* name = "integer";
};
template <>
struct KindOf<int32_t> {
  static constexpr const char* name = "32-bit integer";
};
template <>
struct KindOf<uint64_t> {
  static constexpr const char* name = "unsigned integer";
};
template <>
struct KindOf<std::string> {
  static constexpr const char* name = "text";
};
template <>
struct KindOf<std::vector<std::string>> {
  static constexpr const char* name = "list of text";
};
template <>
struct KindOf<json> {
  static constexpr const char* name = "any";
};
template <>
struct KindOf<std::map<std::string, json>> {
  static constexpr const char* name = "table of any";
};
template <>
struct KindOf<std::map<std::string, std::string>> {
  static constexpr const char* name = "table of text";
};

// std::optional<record> and std::vector<record>.
template <typename T>
concept RecordHolder = requires { typename T::value_type; } && Record<typename T::value_type>;

// Works from member types alone and ignores the values. Each nested record gets its own visitor
// with a longer prefix, but all append to the same `out`, so a table is listed directly before its
// keys.
struct ListVisitor {
  std::string prefix;
  std::vector<KeyInfo>& out;

  template <typename T>
  void operator()(const char* key, const T& field) {
    Add(key, "", field);
  }
  template <typename T>
  void Alias(const char* key, const char* other, const T& field) {
    Add(key, other, field);
  }

  template <typename T>
  void Add(const char* key, const char* alias, const T&) {
    const std::string path = prefix + key;
    if constexpr (Record<T>) {
      out.push_back({path, "table", alias});
      Descend<T>(path + ".");
    } else if constexpr (RecordHolder<T>) {
      using Inner = typename T::value_type;
      // Lists put "[]" into the paths of their keys, optionals do not: "datasource" leads to
      // "datasource[].batch", while "monitor" leads to "monitor.duration".
      constexpr bool list = std::is_same_v<T, std::vector<Inner>>;
      out.push_back({path, list ? "list of tables" : "table", alias});
      Descend<Inner>(path + (list ? "[]." : "."));
    } else {
      // KindOf has no general definition, so a key with a member type not specialized above fails
      // to compile here instead of being listed without a kind.
      out.push_back({path, KindOf<T>::name, alias});
    }
  }

  template <typename R>
  void Descend(std::string inner) {
    // VisitFields needs an object to take members from; a default one will do. The recursion ends
    // because no record contains itself.
    const R record{};
    ListVisitor v{std::move(inner), out};
    VisitFields(v, record);
  }
};

}  // namespace

// On an error `cfg` may be partly filled, with the keys visited before the failing one already
// set. A null tree changes nothing and succeeds, while any other tree that is not a table is
// refused.
Status FillFromTree(const json& tree, std::string_view source, FerrowConfig& cfg) {
  DecodeContext ctx{source, {}, std::nullopt};
  Decode(tree, cfg, ctx);
  if (ctx.error) return *ctx.error;
  return OkStatus();
}

// Members without a key, such as receiver_url or traverse_interval, do not appear in the result.
json EncodeRecord(const FerrowConfig& cfg) { return Encode(cfg); }

std::vector<KeyInfo> ListKeys() {
  std::vector<KeyInfo> out;
  ListVisitor v{"", out};
  // The empty prefix makes top-level keys appear without a leading dot, in the order of the key
  // lists.
  v.Descend<FerrowConfig>("");
  return out;
}

}  // namespace ferrow::configurations
