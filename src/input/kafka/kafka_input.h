#pragma once
// kafka::kafkaInput: the source of a data source whose type is "kafka".
//
// Joins the consumer group, polls records and hands each value to the runner
// as an offset::Result (Type kKafkaResult, Index the topic, Partition, Offset;
// Size -1: this librdkafka does not report leader epochs). Tasks: the poll
// task ("kafka-poll") and the progress monitor ("kafka-progress", end offsets
// every few seconds). The group's rebalance callbacks run on the poll task;
// a revocation is handed to the runner (revokedBlock) so that it delivers and
// commits what it read before the partitions move.
//
// Records are reported to the KafkaMeta (Read) before they are queued; the
// runner reports them done after delivery, and the meta commits per partition
// the first record not yet done.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "configurations/records.h"
#include "input/kafka/client.h"
#include "input/kafka/client_config.h"
#include "input/kafka/revoked_block.h"
#include "input/source.h"
#include "offset/kafka_meta.h"

namespace ferrow::input::kafka {

struct Settings {
  std::chrono::milliseconds progress_every = std::chrono::seconds(3);
  std::chrono::milliseconds offer_retry = std::chrono::seconds(2);  // a full queue is offered the record again
  std::chrono::milliseconds ping_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds stale_answer = std::chrono::seconds(1);
  // librdkafka properties set after the source's own (tests).
  std::vector<std::pair<std::string, std::string>> extra;
};

class kafkaInput final : public input::Source {
 public:
  static Result<std::shared_ptr<kafkaInput>> New(const configurations::DataSourceConfig& cfg,
                                                 const Settings& settings = {});
  ~kafkaInput() override;

  bool Active() const override { return client_ != nullptr; }
  Status Close() override;
  std::any Meta() const override { return meta_; }
  std::string Name() const override { return "kafkaTopics: " + cfg_.topic; }
  Queues ReadLine() override { return queues_; }
  Result<int64_t> SenderIndex(std::string_view key) override;
  std::string GetSource() const override;
  Status Start(const sync::CancelToken& token) override;
  std::string Type() const override { return "kafka"; }

  BlockPartitionsRevoked& GetBlockAttrs() { return *blockRevokedAttrs_; }
  const std::vector<std::string>& topics() const { return topics_; }

 private:
  kafkaInput(const configurations::DataSourceConfig& cfg, const Settings& settings);
  void poll();
  void monitor();
  void onRebalance(bool assigned, bool lost, const std::vector<offset::TopicPartition>& tps);

  configurations::DataSourceConfig cfg_;
  Settings settings_;
  std::vector<std::string> topics_;
  std::atomic<int32_t> status_{0};
  std::unique_ptr<revokedBlock> blockRevokedAttrs_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<offset::KafkaMeta> meta_;
  Queues queues_;
  sync::CancelToken token_;
  std::thread pollThread_;
  std::thread monitorThread_;
  std::atomic<bool> closed_{false};
};

// Registers source "kafka" and offset loader "kafka".
void Register(Settings settings = {});

}  // namespace ferrow::input::kafka
