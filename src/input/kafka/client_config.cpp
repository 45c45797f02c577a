/*
 * Turns a data source record into a topic list and librdkafka properties, checking input as it
 * goes. The first bad value ends the build with an error, so a caller gets a complete
 * configuration or none. Topics are split first, then the connection, fetch and group settings are
 * appended, then the offset reset policy is checked, and last the protocol decides whether
 * credentials are added.
 */
#include "input/kafka/client_config.h"

#include <algorithm>

#include "log/log.h"

namespace ferrow::input::kafka {

// Scans in insertion order, so for a key set twice the earlier value is returned. The pointer
// refers into properties, and adding a property may invalidate it.
const std::string* ClientConfig::Get(const std::string& key) const {
  for (const auto& [k, v] : properties) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<ClientConfig> BuildClientConfig(const configurations::DataSourceConfig& cfg) {
  ClientConfig c;
  if (cfg.topic.empty()) return Errorf("kafka topic is necessary; give [{}]", cfg.topic);
  // Splits on commas and drops empty pieces: "a,,b" gives "a" (from 0), an empty piece (from 2)
  // and "b" (from 3). Spaces are kept, so "a, b" names the topic " b".
  size_t from = 0;
  while (true) {
    const size_t comma = cfg.topic.find(',', from);
    std::string t = cfg.topic.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!t.empty()) c.topics.push_back(std::move(t));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // A text made only of commas passes the first check but leaves no topic.
  if (c.topics.empty()) return Errorf("kafka topic is necessary; give [{}]", cfg.topic);

  auto set = [&c](std::string key, std::string value) { c.properties.emplace_back(std::move(key), std::move(value)); };
  std::string brokers;
  for (const auto& b : cfg.brokers) {
    if (!brokers.empty()) brokers += ',';
    brokers += b;
  }
  set("bootstrap.servers", brokers);
  set("group.id", cfg.consumer_group);
  set("fetch.wait.max.ms", std::to_string(cfg.fetch_time_out));
  // librdkafka's limits: fetch.max.bytes at most 2147483135, and a response
  // (receive.message.max.bytes) at least fetch.max.bytes + 512.
  const int64_t fetch_max = std::clamp<int64_t>(cfg.fetch_max_bytes, 1024, 1073741823);
  set("fetch.max.bytes", std::to_string(fetch_max));
  set("max.partition.fetch.bytes",
      std::to_string(std::clamp<int64_t>(cfg.fetch_max_partition_bytes, 1, fetch_max)));
  set("receive.message.max.bytes", std::to_string(2 * fetch_max));
  set("session.timeout.ms", std::to_string(cfg.session_timeout));
  set("heartbeat.interval.ms", std::to_string(cfg.heart_beat_interval));
  // librdkafka uses max.poll.interval.ms as the JoinGroup rebalance timeout;
  // it may not be below the session timeout.
  set("max.poll.interval.ms", std::to_string(std::max(cfg.rebalance_timeout, cfg.session_timeout)));
  // Cooperative: a rebalance takes away only the partitions that move, and
  // the group accepts commits inside the revocation.
  set("partition.assignment.strategy", "cooperative-sticky");
  set("socket.connection.setup.timeout.ms", "60000");

  // The match is exact and case-sensitive; an empty value is an error too.
  if (cfg.auto_reset_offset == "earliest" || cfg.auto_reset_offset == "latest") {
    set("auto.offset.reset", cfg.auto_reset_offset);
  } else {
    return Errorf("unsupported auto reset offset:{}", cfg.auto_reset_offset);
  }
  set("isolation.level", cfg.read_committed ? "read_committed" : "read_uncommitted");
  set("enable.auto.commit", cfg.auto_commit ? "true" : "false");
  // Positions are stored by the client only when it commits them itself.
  set("enable.auto.offset.store", cfg.auto_commit ? "true" : "false");

  std::string user = cfg.username;
  // On this provider the login name carries the instance, e.g. instance "i1" and user "bob" give
  // "i1#bob".
  if (cfg.cloud_provider == "tencent") user = cfg.instance + "#" + cfg.username;
  const char* mechanism = nullptr;
  // Leaves mechanism null, so no security or SASL property is set and librdkafka's defaults apply.
  if (cfg.protocol == "none") {
  } else if (cfg.protocol == "plain") {
    mechanism = "PLAIN";
  } else if (cfg.protocol == "scramsha256") {
    mechanism = "SCRAM-SHA-256";
  } else if (cfg.protocol == "scramsha512") {
    mechanism = "SCRAM-SHA-512";
  } else {
    log::Errorf("unsupported protocol:{}", cfg.protocol);
    return Errorf("unsupported protocol:{}", cfg.protocol);
  }
  if (mechanism) {
    set("security.protocol", cfg.disable_tls ? "sasl_ssl" : "sasl_plaintext");
    set("sasl.mechanisms", mechanism);
    set("sasl.username", user);
    set("sasl.password", cfg.password);
  }
  return c;
}

}  // namespace ferrow::input::kafka
