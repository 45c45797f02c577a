#pragma once
// kafkamock::Cluster: librdkafka's mock brokers in this process, for tests,
// the benchmark and the Kafka demo. No SASL or TLS; group coordination, fetch,
// commit and list-offsets work.
//
//   kafkamock::Cluster mock(3);
//   mock.CreateTopic("t", 8);
//   mock.Produce("t", 0, 1000, 200);        // events with properties.seq 0..999
//   consumer settings: bootstrap.servers = mock.Bootstrap()
//   mock.Down(1); ... mock.Up(1);
//
// Each mock partition keeps at most 5 MiB or 100,000 producer batches and a
// fetch returns one batch per partition: produce in large compressed batches.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ferrow::kafkamock {

class Cluster {
 public:
  explicit Cluster(int brokers = 1);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  const std::string& Bootstrap() const { return bootstrap_; }
  // Empty on success, else the reason.
  std::string CreateTopic(const std::string& topic, int partitions);
  // Events with properties.seq first .. first + count - 1, padded to about
  // `size` bytes, record seq going to partition seq % partitions. `codec`:
  // none, gzip, snappy, lz4 or zstd. Returns once every record is stored.
  std::string Produce(const std::string& topic, int64_t first, int64_t count, int size,
                      const std::string& codec = "lz4");
  void Down(int broker);
  void Up(int broker);
  void Rtt(int broker, int ms);
  int Brokers() const { return brokers_; }

 private:
  rd_kafka_t* producer(const std::string& codec);

  int brokers_;
  rd_kafka_t* parent_ = nullptr;
  rd_kafka_mock_cluster_t* mock_ = nullptr;
  std::string bootstrap_;
  std::mutex mu_;
  std::map<std::string, int> partitions_;
  std::map<std::string, rd_kafka_t*> producers_;  // by codec
};

// A qv event with properties.seq, padded to about `size` bytes.
std::string Event(int64_t seq, int size);

}  // namespace ferrow::kafkamock
