/*
 * Runs librdkafka's mock brokers inside this process and fills them with generated events. A topic
 * must go through CreateTopic before Produce, which looks up its partition count to spread the
 * records. Produce takes a cached producer for the codec, queues one event per sequence number and
 * waits until the queue has drained. The topic and producer maps are shared between calls and
 * guarded by one mutex.
 */
#include "mock.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace ferrow::kafkamock {

namespace {

// Sets one property; on failure librdkafka's reason goes to err, which is left untouched on
// success.
bool Set(rd_kafka_conf_t* conf, const char* key, const std::string& value, std::string* err) {
  char buf[512];
  if (rd_kafka_conf_set(conf, key, value.c_str(), buf, sizeof(buf)) != RD_KAFKA_CONF_OK) {
    *err = buf;
    return false;
  }
  return true;
}

}  // namespace

std::string Event(int64_t seq, int size) {
  std::string e = "{\"#account_id\":\"user" + std::to_string(seq % 13) +
                  "\",\"#type\":\"track\",\"#time\":\"2024-01-01 00:00:00.000\",\"#event_name\":\"view\","
                  "\"properties\":{\"seq\":" +
                  std::to_string(seq);
  const size_t tail = 13;  // ,"pad":"" and }}
  // Pads only when the pad field fits. For seq 0 the text so far is 115 bytes: with size 200 the
  // field's opening makes it 123, then 200 - 123 - 3 = 74 x's, the quote and the two braces end at
  // exactly 200. With size 128 or less it stays at 117 bytes.
  if (static_cast<size_t>(size) > e.size() + tail) {
    e += ",\"pad\":\"";
    e.append(static_cast<size_t>(size) - e.size() - 3, 'x');
    e += "\"";
  }
  e += "}}";
  return e;
}

Cluster::Cluster(int brokers) : brokers_(brokers) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  rd_kafka_conf_set(conf, "log_level", "2", err, sizeof(err));
  parent_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (!parent_) throw std::runtime_error(std::string("mock parent: ") + err);
  // The mock brokers live on an existing client instance, so the parent has to be created first
  // and outlive them.
  mock_ = rd_kafka_mock_cluster_new(parent_, brokers);
  if (!mock_) throw std::runtime_error("mock cluster could not be created");
  bootstrap_ = rd_kafka_mock_cluster_bootstraps(mock_);
}

Cluster::~Cluster() {
  // The order matters: producers flush and go while the brokers still exist, then the mock
  // cluster, and last the parent it runs on.
  for (auto& [codec, p] : producers_) {
    rd_kafka_flush(p, 10000);
    rd_kafka_destroy(p);
  }
  if (mock_) rd_kafka_mock_cluster_destroy(mock_);
  if (parent_) rd_kafka_destroy(parent_);
}

std::string Cluster::CreateTopic(const std::string& topic, int partitions) {
  if (rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(mock_, topic.c_str(), partitions, 1); e) {
    return rd_kafka_err2str(e);
  }
  std::lock_guard lock(mu_);
  partitions_[topic] = partitions;
  return {};
}

// The caller holds mu_, since this reads and fills producers_. The first use of a codec creates
// its producer; later calls share it.
rd_kafka_t* Cluster::producer(const std::string& codec) {
  auto it = producers_.find(codec);
  if (it != producers_.end()) return it->second;
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::string err;
  // The chain stops at the first failing property, so err names that one. An unknown codec name
  // ends up here.
  const bool ok = Set(conf, "bootstrap.servers", bootstrap_, &err) && Set(conf, "compression.codec", codec, &err) &&
                  Set(conf, "linger.ms", "100", &err) && Set(conf, "batch.num.messages", "100000", &err) &&
                  Set(conf, "batch.size", "1000000", &err) && Set(conf, "queue.buffering.max.kbytes", "1048576", &err) &&
                  Set(conf, "queue.buffering.max.messages", "2000000", &err) && Set(conf, "acks", "all", &err) &&
                  Set(conf, "log_level", "2", &err);
  if (!ok) {
    // The configuration passes to the client only when rd_kafka_new succeeds, so here it still has
    // to be freed.
    rd_kafka_conf_destroy(conf);
    throw std::runtime_error("producer settings: " + err);
  }
  char buf[512];
  rd_kafka_t* p = rd_kafka_new(RD_KAFKA_PRODUCER, conf, buf, sizeof(buf));
  if (!p) throw std::runtime_error(std::string("producer: ") + buf);
  producers_[codec] = p;
  return p;
}

std::string Cluster::Produce(const std::string& topic, int64_t first, int64_t count, int size,
                             const std::string& codec) {
  // Held until the records have drained, so concurrent Produce calls run one after the other.
  std::lock_guard lock(mu_);
  auto pit = partitions_.find(topic);
  if (pit == partitions_.end()) return "unknown topic " + topic;
  const int parts = pit->second;
  rd_kafka_t* p;
  try {
    p = producer(codec);
  } catch (const std::exception& e) {
    return e.what();
  }
  // With 8 partitions, seq 10 goes to partition 2. The payload is copied by librdkafka because
  // value dies at the end of each round.
  for (int64_t seq = first; seq < first + count; ++seq) {
    std::string value = Event(seq, size);
    while (true) {
      rd_kafka_resp_err_t e =
          rd_kafka_producev(p, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(static_cast<int32_t>(seq % parts)),
                            RD_KAFKA_V_VALUE(value.data(), value.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                            RD_KAFKA_V_END);
      if (e == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      // A full local queue is not an error: polling gives it up to 50 ms to make room, then the
      // same seq is tried again.
      if (e != RD_KAFKA_RESP_ERR__QUEUE_FULL) return rd_kafka_err2str(e);
      rd_kafka_poll(p, 50);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (rd_kafka_outq_len(p) > 0) {
    if (std::chrono::steady_clock::now() > deadline) return "produce timed out";
    rd_kafka_flush(p, 1000);
  }
  return {};
}

void Cluster::Down(int broker) { rd_kafka_mock_broker_set_down(mock_, broker); }
void Cluster::Up(int broker) { rd_kafka_mock_broker_set_up(mock_, broker); }
void Cluster::Rtt(int broker, int ms) { rd_kafka_mock_broker_set_rtt(mock_, broker, ms); }

}  // namespace ferrow::kafkamock
