#pragma once
// kafka::Client: the group consumer of one Kafka source (librdkafka's C API:
// the mock cluster used by the tests is C-only, and the C API hands out
// messages without a heap object per message, assigns incrementally and
// commits explicitly).
//
// Owns the rd_kafka_t handle. Commits are synchronous. The client follows the
// group's join state (from librdkafka's group diagnostics): a commit sent
// while the member rejoins is refused with "illegal generation", which this
// librdkafka takes as a lost assignment, so commits are held until the group
// is steady again.

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "input/kafka/client_config.h"
#include "offset/kafka_meta.h"
#include "utils/result.h"

namespace ferrow::input::kafka {

class Client final : public offset::KafkaConsumer {
 public:
  // Called on the polling thread (inside Poll or Close) when the group assigns
  // (`assigned` true) or takes away partitions; `lost`: taken away without a
  // hand-over (commits would be refused).
  using RebalanceFn = std::function<void(bool assigned, bool lost, const std::vector<offset::TopicPartition>&)>;

  // Creates the consumer ("init kafka client failed:%v"), asks the cluster for
  // its metadata within `ping_timeout` ("connect to kafka failed:%v") and
  // subscribes to the topics (the group is joined on the first Poll).
  static Result<std::unique_ptr<Client>> New(const ClientConfig& config, std::chrono::milliseconds ping_timeout);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetRebalance(RebalanceFn fn) { rebalance_ = std::move(fn); }

  // The next message or nullptr after `timeout`. The caller destroys it.
  rd_kafka_message_t* Poll(std::chrono::milliseconds timeout);
  // Leaves the group (the rebalance callback runs for the last revocation).
  void Close();

  Status CommitSync(std::span<const offset::PartitionPosition> positions) override;
  bool CommitsAllowed() const override { return steady_.load(); }

  // End offsets of every partition of the topics: (topic, partition, end).
  struct EndOffset {
    std::string topic;
    int32_t partition;
    int64_t end;
  };
  std::vector<EndOffset> EndOffsets(const std::vector<std::string>& topics, std::chrono::milliseconds timeout);

  rd_kafka_t* handle() const { return rk_; }

 private:
  Client() = default;
  static void onRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                          void* opaque);
  static void onLog(const rd_kafka_t* rk, int level, const char* fac, const char* buf);

  rd_kafka_t* rk_ = nullptr;
  RebalanceFn rebalance_;
  std::atomic<bool> steady_{false};
  std::once_flag closed_;
};

}  // namespace ferrow::input::kafka
