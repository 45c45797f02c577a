// Completion of a data source: inherited values, fixed defaults, clamps,
// derived durations, app-pipe value sets and the receiver URL.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>

#include "configurations/ferrow_config.h"
#include "log/format.h"
#include "utils/compress/compressor.h"

namespace ferrow::configurations {

namespace {

using namespace std::chrono_literals;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes above 0x7F.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Path word of the receiver URL by data type; any other type uses "ferrow".
std::string_view ReceiverPath(std::string_view data_type) {
  if (data_type == "sensor") return "sa";
  return "ferrow";
}

// A number from any settings format, held as a floating-point number so that
// equal numbers of different formats are one value.
nlohmann::json Normalize(const nlohmann::json& v) {
  // The integer 5 and the float 5.0 both become 5.0, while the text "5" stays a text and remains a
  // separate value.
  if (v.is_number()) return v.get<double>();
  return v;
}

using Rule = std::function<Status(DataSourceConfig&, FerrowConfig&)>;

// The rules in the order in which they apply. Only the directory-scan period
// can fail.
const std::vector<Rule>& dsInitFuncs() {
  // Built once on first use and shared by all data sources; the rules capture nothing and work
  // only on their two arguments. The order carries meaning, since later rules read fields that
  // earlier ones filled, such as interval_seconds.
  static const std::vector<Rule> rules = {
      // initDsReceiverURL
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        if (ds.receiver_url.empty()) ds.receiver_url = top.push_url;
        return OkStatus();
      },
      // initDsSpecifiedPushURL
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        // Inherited only when the source's own value tests false. A set flag makes
        // processReceiverURL refuse the source later.
        if (!ds.specified_push_url) ds.specified_push_url = top.specified_push_url;
        return OkStatus();
      },
      // initDsCapacity
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        // Inheritance comes before the clamps, so the top-level value is bounded too. With 0 at
        // both levels the result is 1000; 250000 becomes 100000.
        if (ds.capacity == 0) ds.capacity = top.capacity;
        if (ds.capacity > 100000) ds.capacity = 100000;
        if (ds.capacity < 1000) ds.capacity = 1000;
        return OkStatus();
      },
      // initDsMaxBatchLen
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        // Same pattern as the capacity: 5 is raised to 10, and 0 at both levels also ends at 10.
        if (ds.batch == 0) ds.batch = top.batch;
        if (ds.batch > 100000) ds.batch = 100000;
        if (ds.batch < 10) ds.batch = 10;
        return OkStatus();
      },
      // initDsMaxBatchSize
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        // No clamp here: if both levels are 0, the field stays 0.
        if (ds.max_batch_size == 0) ds.max_batch_size = top.max_batch_size;
        return OkStatus();
      },
      // initDsSendThreadNum
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        // A source that asks for 20 threads gets 10, and one with nothing set at either level gets
        // 3.
        if (ds.send_thread_num == 0) ds.send_thread_num = top.send_thread_num;
        if (ds.send_thread_num < 3) ds.send_thread_num = 3;
        if (ds.send_thread_num > 10) ds.send_thread_num = 10;
        return OkStatus();
      },
      // initDsHTTPTimeout
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        if (ds.http_timeout.empty()) ds.http_timeout = top.http_timeout;
        return OkStatus();
      },
      // initDsIOPS
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.iops == 0) ds.iops = 20000;
        return OkStatus();
      },
      // initDsReadByteSize
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.read_byte_number == 0) ds.read_byte_number = 1024;
        return OkStatus();
      },
      // initDsAPPID
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        // A configured app_id is discarded when the id comes from the data. This also spares it
        // the folder name check in initDsConfig.
        if (ds.appid_in_data) ds.app_id = kDefaultAppID;
        return OkStatus();
      },
      // initDsType
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.type.empty()) ds.type = "file";
        return OkStatus();
      },
      // initDsMaxBatchInterval: a negative wait is no wait at all, so it
      // counts as unset (else every tick would flush a tiny batch).
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        // The result is never negative: -5 in the source with 0 at the top gives 0, which the
        // derived duration below turns into 2 seconds.
        if (ds.interval_seconds <= 0) ds.interval_seconds = std::max<int64_t>(top.interval_seconds, 0);
        return OkStatus();
      },
      // initDsEncoding
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.encoding.empty()) ds.encoding = "utf-8";
        return OkStatus();
      },
      // initDsMaxBatchIntervalTimeDur
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        // Relies on the interval_seconds rule above having run, so the inherited value is the one
        // converted. An interval of 15 gives 15 s, 90 is cut to 60 s, and 0 gives 2 s.
        if (ds.interval_seconds <= 0) {
          ds.max_batch_interval = 2s;
        } else if (ds.interval_seconds > 60) {
          ds.max_batch_interval = 60s;
        } else {
          ds.max_batch_interval = std::chrono::seconds(ds.interval_seconds);
        }
        return OkStatus();
      },
      // initDsTraverseDur
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.traverse_dir_interval.empty()) {
          ds.traverse_interval = 30s;
          return OkStatus();
        }
        // A text ParseDuration cannot read, such as "30" without a unit, stops the whole load with
        // its error; "1m30s" gives 90 seconds.
        auto d = ParseDuration(ds.traverse_dir_interval);
        if (!d) return d.error();
        // A negative period cannot drive the directory scan; 0 means the default.
        if (d->count() < 0) {
          return Errorf("traverse_dir_interval must not be negative: {}", log::Quote(ds.traverse_dir_interval));
        }
        ds.traverse_interval = *d;
        return OkStatus();
      },
      // initDsHTTPCompress
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        if (ds.http_compress.empty()) ds.http_compress = top.http_compress;
        std::string lower = Lower(ds.http_compress);
        // An unknown codec name is no error: "zstd" silently becomes "none". The lower-case copy
        // serves only this comparison, and the field keeps its written spelling.
        if (lower != "gzip" && lower != "lz4" && lower != "lzo" && lower != "snappy") ds.http_compress = "none";
        // Checked whatever the codec, so a typo shows before someone turns gzip on.
        if (ds.http_compress_level == 0) ds.http_compress_level = top.http_compress_level;
        // Zero counts as unset in the source and at the top, so the codec's default applies only
        // when neither gives a level. A negative level is not unset and goes straight to the range
        // check.
        if (ds.http_compress_level == 0) ds.http_compress_level = utils::compress::kDefaultGzipLevel;
        if (ds.http_compress_level < utils::compress::kMinGzipLevel ||
            ds.http_compress_level > utils::compress::kMaxGzipLevel) {
          return Errorf("http_compress_level must be between {} and {}: {}", utils::compress::kMinGzipLevel,
                        utils::compress::kMaxGzipLevel, ds.http_compress_level);
        }
        return OkStatus();
      },
      // initDataFormat
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.data_format.empty()) ds.data_format = "json";
        return OkStatus();
      },
      // initDataType
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        // Must be settled before processReceiverURL picks the path word; "qv" leads to the path
        // "ferrow".
        if (ds.data_type.empty()) ds.data_type = "qv";
        return OkStatus();
      },
      // initProtocol
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.protocol.empty()) ds.protocol = "none";
        return OkStatus();
      },
      // initBlockPartitionsTimeout
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.block_partitions_timeout == 0) ds.block_partitions_timeout = 40000;
        return OkStatus();
      },
      // initReBalanceTimeout
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.rebalance_timeout == 0) ds.rebalance_timeout = 60000;
        return OkStatus();
      },
      // initSessionTimeout
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.session_timeout == 0) ds.session_timeout = 45000;
        return OkStatus();
      },
      // initHeartbeatInterval
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        // Kafka needs heartbeats well inside the session timeout, and 3000 fits the 45000 default
        // above. Configured values are not compared with each other here.
        if (ds.heart_beat_interval == 0) ds.heart_beat_interval = 3000;
        return OkStatus();
      },
      // initCustomTags
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        // For other formats the field names stay as configured, even when empty.
        if (ds.data_format != kDataFormatJSONPath) return OkStatus();
        auto& c = ds.custom_json_cfg;
        auto fill = [](std::string& field, const char* name) {
          // Names are filled one by one, so a configuration that renames only the time field keeps
          // the standard names for the rest.
          if (field.empty()) field = name;
        };
        fill(c.accountId, "#account_id");
        fill(c.appId, "#app_id");
        fill(c.distinctId, "#distinct_id");
        fill(c.uuid, "#uuid");
        fill(c.type, "#type");
        fill(c.time, "#time");
        fill(c.ip, "#ip");
        fill(c.eventName, "#event_name");
        fill(c.eventId, "#event_id");
        fill(c.firstCheckId, "#first_check_id");
        return OkStatus();
      },
      // initCloudProvider
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        // These two providers override whatever disable_tls was configured; with any other
        // provider the configured value stands.
        if (ds.cloud_provider == "huawei") ds.disable_tls = true;
        if (ds.cloud_provider == "tencent") ds.disable_tls = false;
        return OkStatus();
      },
      // initKafkaFetchBatch
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        // Negative counts are replaced as well as zero.
        if (ds.fetch_count < 1) ds.fetch_count = 10000;
        return OkStatus();
      },
      // initKafkaFetchTimeOut
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.fetch_time_out < 1) ds.fetch_time_out = 500;
        return OkStatus();
      },
      // initKafkaAutoReset
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        if (ds.auto_reset_offset.empty()) ds.auto_reset_offset = "earliest";
        return OkStatus();
      },
      // initKafkaFetchMaxBytes: a lower bound of 50 MiB
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        // Smaller configured values are raised, not just an unset one: 1000000 becomes 52428800,
        // while 60000000 is kept.
        if (ds.fetch_max_bytes < 52428800) ds.fetch_max_bytes = 52428800;
        return OkStatus();
      },
      // initKafkaFetchMaxPartitionBytes
      [](DataSourceConfig& ds, FerrowConfig&) -> Status {
        // Unlike the total above, this is a plain default of 1 MiB: a smaller non-zero value is
        // kept.
        if (ds.fetch_max_partition_bytes == 0) ds.fetch_max_partition_bytes = 1048576;
        return OkStatus();
      },
      // initIgnoreVerify
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        // A top-level setting reaches sources whose own value tests false, so a false value in a
        // source does not opt it out.
        if (!ds.ignore_app_id_verify) ds.ignore_app_id_verify = top.ignore_app_id_verify;
        return OkStatus();
      },
      // initAppPipe
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        if (!ds.app_pipe) ds.app_pipe = top.app_pipe;
        if (!ds.app_pipe) return OkStatus();
        // The app id rule has already run, so both fields are set here directly. With a pipe the
        // app id is taken from the data, whatever the source configured.
        ds.app_id = kDefaultAppID;
        ds.appid_in_data = true;
        std::map<std::string, std::set<nlohmann::json>> easy;
        for (const auto& [app_id, value] : ds.app_pipe->id_map) {
          // The entry is created before the value is looked at, so an app id with an empty array
          // still appears, with an empty set. The map {"a": [1, 1.0, "x"], "b": 2} gives a the set
          // {1.0, "x"} and b the set {2.0}.
          auto& set = easy[app_id];
          if (value.is_array()) {
            for (const auto& item : value) set.insert(Normalize(item));
          } else {
            set.insert(Normalize(value));
          }
        }
        // Replaces the old map as a whole, so values from an earlier preparation cannot linger.
        ds.app_pipe->easy_map = std::move(easy);
        return OkStatus();
      },
      // initSkipParser
      [](DataSourceConfig& ds, FerrowConfig& top) -> Status {
        // The one rule that writes upward: a single source with the flag turns it on for the whole
        // configuration.
        if (ds.skip_parser_error) top.skip_parser_error = true;
        return OkStatus();
      },
  };
  return rules;
}

bool IsSchemeChar(char c, bool first) {
  // A scheme starts with a letter; digits, "+", "-" and "." may only follow. The casts keep bytes
  // above 0x7F valid arguments for isalpha and isdigit.
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The parts of a receiver URL that survive parsing. Path, query and credentials are left out
// because both callers append a path of their own.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // with its port
};

// Parses an absolute http(s) URL. A receiver URL without a scheme and a host
// cannot be sent to, so it is refused here rather than failing every send.
Result<ParsedURL> ParseReceiverURL(const std::string& raw) {
  auto fail = [&](std::string_view why) { return Errorf("parse {}: {}", log::Quote(raw), why); };
  for (char c : raw) {
    // Without the cast, UTF-8 bytes above 0x7F would be negative where char is signed and would
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  size_t colon = raw.find(':');
  if (colon == 0) return fail("missing protocol scheme");
  bool has_scheme = colon != std::string::npos;
  for (size_t i = 0; has_scheme && i < colon; ++i) {
    if (!IsSchemeChar(raw[i], i == 0)) has_scheme = false;
  }
  if (!has_scheme) return fail("invalid URI for request");
  ParsedURL u;
  u.scheme = Lower(std::string_view(raw).substr(0, colon));
  std::string_view rest = std::string_view(raw).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail("invalid URI for request");
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Drops user name and password. The last "@" is used, so a password containing one does not leak
  // into the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The port, when given, is digits only.
  std::string_view port;
  // The colons inside an IPv6 address are not port separators, so in brackets the port starts
  // after "]": "[::1]:80" gives ":80". Otherwise the last colon decides. The view keeps its colon,
  // which the checks below count on.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port = authority.substr(close + 1);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    port = authority.substr(c);
  }
  if (!port.empty()) {
    // Text glued to a bracketed address, as in "[::1]x", lands in port too and is refused for its
    // missing colon.
    if (port[0] != ':' || !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(fmt::format("invalid port {} after host", log::Quote(port)));
    }
  }
  u.host = std::string(authority);
  // For ":80" nothing is left once the port is cut off, which is reported as a missing host.
  std::string_view host_only = authority.substr(0, authority.size() - port.size());
  if (host_only.empty()) return fail("missing host");
  // Refused here rather than on every send: a host no request can name and
  // a port beyond 65535.
  if (port.size() > 1 && (port.size() > 6 || std::stoi(std::string(port.substr(1))) > 65535)) {
    return fail(fmt::format("invalid port {} after host", log::Quote(port)));
  }
  const bool bracketed = host_only.front() == '[';
  // The brackets are stripped before the check. Colons are allowed only inside them, so an
  // unbracketed "::1", split into ":" and ":1", fails here.
  for (char c : bracketed ? host_only.substr(1, host_only.size() - 2) : host_only) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                    std::string_view(bracketed ? ":.%-_~" : "-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
    if (!ok) return fail(fmt::format("invalid character {} in host name", log::Quote(std::string(1, c))));
  }
  if (u.scheme != "http" && u.scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {}", log::Quote(u.scheme)));
  }
  return u;
}

}  // namespace

namespace {

// The folder of a source's offset files is <meta base>/<id>, and `reset`
// deletes it: an id must name one folder inside the base, never the base
// itself, a parent or a path elsewhere.
Status CheckFolderName(std::string_view key, const std::string& id) {
  // The explicit length of 2 puts the NUL byte into the search set; a plain literal would end
  // before it. 255 bytes is the usual limit for one file name on Linux.
  const bool ok = !id.empty() && id != "." && id != ".." && id.size() <= 255 &&
                  id.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
  if (ok) return OkStatus();
  return Errorf("{} {} cannot name the folder of the offset files: it must be one folder name (not \".\" or "
                "\"..\", no \"/\")",
                key, log::Quote(id));
}

// Only gzip is flagged to a Sensors receiver; a body compressed any other way
// is refused by it on every retry, for ever.
Status CheckSensorCompression(const DataSourceConfig& ds) {
  // Runs after the rules, so an inherited "lz4" on a sensor source is refused as well.
  if (ds.data_type != "sensor") return OkStatus();
  if (ds.http_compress == "lz4" || ds.http_compress == "snappy" || ds.http_compress == "lzo") {
    return Errorf("data_type \"sensor\" cannot be sent with http_compress {}: use \"gzip\" or \"none\"",
                  log::Quote(ds.http_compress));
  }
  return OkStatus();
}

}  // namespace

// Completes one source in place, stopping at the first error with the fields set so far left as
// they are. The rules must run first: the later steps need receiver_url, data_type, app_id and
// http_compress in their final form.
Status DataSourceConfig::initDsConfig(FerrowConfig& top) {
  for (const auto& rule : dsInitFuncs()) {
    if (auto st = rule(*this, top); !st) return st;
  }
  if (auto st = processReceiverURL(); !st) return st;
  // An empty id passes, and so does the default one, which the rules put in when the id comes from
  // the data.
  if (!app_id.empty() && app_id != kDefaultAppID) {
    if (auto st = CheckFolderName("app_id", app_id); !st) return st;
  }
  // meta_name is optional, so only a given name is checked.
  if (!meta_name.empty()) {
    if (auto st = CheckFolderName("meta_name", meta_name); !st) return st;
  }
  return CheckSensorCompression(*this);
}

Status DataSourceConfig::processReceiverURL() {
  if (receiver_url.empty()) return Errorf("receiverURL is empty");
  auto u = ParseReceiverURL(receiver_url);
  if (!u) return Errorf("parse receiver url fail: {}", u.error());
  if (specified_push_url) return Errorf("do not support special receiverURL");
  receiver_url = u->scheme + "://" + u->host + "/" + std::string(ReceiverPath(data_type));
  return OkStatus();
}

namespace {

// A text as one query value: every byte but the unreserved ones as %XX, so an
// app id holding "&", "#" or "=" is checked as itself, not as another one.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // As a signed char, a byte above 0x7F would shift to a negative table index.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second: "&" is 0x26, so "a&b"
      // becomes "a%26b".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> DataSourceConfig::ProcessReceiverAppidCheckURL() const {
  if (receiver_url.empty()) return Errorf("datasource config receiver url is empty, appid: {}", app_id);
  auto u = ParseReceiverURL(receiver_url);
  if (!u) return Errorf("parse receiver_url fail: {} {}", receiver_url, u.error());
  return fmt::format("{}://{}/check_appid?appid={}", u->scheme, u->host, QueryEscape(app_id));
}

std::string Server::GetRemoteCtrlURL() const {
  // Port 0 means none was given, in the server or at the top level; the URL then falls back to the
  // HTTP default, port 80.
  if (daemon_port != 0) return fmt::format("http://{}:{}", host, daemon_port);
  return fmt::format("http://{}", host);
}

}  // namespace ferrow::configurations
