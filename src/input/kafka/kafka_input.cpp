/*
 * Runs a Kafka consumer as a source: New wires client, meta and queues together, and Start
 * launches one thread that polls and one that reports end offsets. Polled records are copied into
 * a shared chunk, announced to the meta, queued for the runner and then counted in progress
 * events. Unless auto commit is on, the poll thread also commits what the meta has pending. Both
 * threads watch token_, and Close cancels it and joins them before it closes the client.
 */
#include "input/kafka/kafka_input.h"

#include <pthread.h>

#include <cstring>
#include <unordered_map>

#include "core/runtime/status.h"
#include "input/kafka/sender_index.h"
#include "log/log.h"
#include "offset/kafkaoffset/kafka_offset.h"

namespace ferrow::input::kafka {

namespace {

// Linux limits a thread name to 15 characters plus the terminator and rejects longer ones;
// "kafka-progress" has 14.
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The poll and monitor threads both build their event keys here, so their events for one partition
// meet under the same name, e.g. "topic_orders_partition_3".
std::string ProgressIndex(std::string_view topic, int32_t partition) {
  return fmt::format("topic_{}_partition_{}", topic, partition);
}

}  // namespace

kafkaInput::kafkaInput(const configurations::DataSourceConfig& cfg, const Settings& settings)
    : cfg_(cfg), settings_(settings) {}

Result<std::shared_ptr<kafkaInput>> kafkaInput::New(const configurations::DataSourceConfig& cfg,
                                                    const Settings& settings) {
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<kafkaInput> in(new kafkaInput(cfg, settings));
  in->blockRevokedAttrs_ = std::make_unique<revokedBlock>(
      std::vector<Option>{ActiveBlockOption(cfg.block_partitions_revoked), TimeoutOption(cfg.block_partitions_timeout)},
      settings.stale_answer);
  auto config = BuildClientConfig(cfg);
  if (!config) return config.error();
  // Appended after the source's own properties, so a repeated key stands later in the list.
  for (const auto& p : settings.extra) config->properties.push_back(p);
  in->topics_ = config->topics;
  auto client = Client::New(*config, settings.ping_timeout);
  if (!client) return client.error();
  in->client_ = std::move(*client);
  in->meta_ = std::make_shared<offset::KafkaMeta>();
  in->meta_->Consumer = in->client_;
  // The callback holds a raw pointer because the input owns the client, and a shared_ptr would
  // form a cycle. The meta shares the client and can outlive the input, so Close has to clear this
  // callback.
  in->client_->SetRebalance([raw = in.get()](bool assigned, bool lost, const std::vector<offset::TopicPartition>& tps) {
    raw->onRebalance(assigned, lost, tps);
  });
  // A batch of zero or less still gives a queue with room for one record.
  const size_t cap = static_cast<size_t>(std::max<int64_t>(cfg.batch, 1));
  in->queues_.lines = std::make_shared<LineChan>(cap);
  in->queues_.errors = std::make_shared<ErrorChan>(0);
  return in;
}

// A joinable std::thread must not be destroyed, so both are stopped here even if the owner never
// called Close. After an earlier Close the joins are skipped and the second Close returns at once.
kafkaInput::~kafkaInput() {
  token_.Cancel();
  if (pollThread_.joinable()) pollThread_.join();
  if (monitorThread_.joinable()) monitorThread_.join();
  (void)Close();
}

std::string kafkaInput::GetSource() const {
  std::string s;
  for (const auto& b : cfg_.brokers) {
    if (!s.empty()) s += ',';
    s += b;
  }
  return s;
}

// The qualified name reaches the free function; unqualified, the call would find this member.
Result<int64_t> kafkaInput::SenderIndex(std::string_view key) { return kafka::SenderIndex(key, cfg_.send_thread_num); }

Status kafkaInput::Start(const sync::CancelToken& token) {
  int32_t created = 0;
  // Only the first call moves the status from 0 to 1 and starts threads; a later call returns
  // success and does nothing.
  if (!status_.compare_exchange_strong(created, 1)) return {};
  // Must be set before the threads start, since both read it without a lock.
  token_ = token.Child();
  pollThread_ = std::thread([this] { poll(); });
  monitorThread_ = std::thread([this] { monitor(); });
  int32_t starting = 1;
  if (status_.compare_exchange_strong(starting, 4)) log::Infof("Reader {} start", Name());
  return {};
}

void kafkaInput::onRebalance(bool assigned, bool lost, const std::vector<offset::TopicPartition>& tps) {
  if (assigned) {
    for (const auto& tp : tps) meta_->Assign(tp);
    log::Infof("kafka partitions assigned: {}", tps.size());
    return;
  }
  log::Infof("kafka partitions revoked: {}{}", tps.size(), lost ? " (assignment lost)" : "");
  // The result is ignored: if the runner does not answer in time, the revocation still goes ahead
  // with whatever has been reported done by then.
  if (!lost) blockRevokedAttrs_->Block(token_);
  // A lost assignment cannot be committed: the group already moved on.
  if (lost || cfg_.auto_commit) {
    (void)meta_->Revoke(tps, false);
    return;
  }
  // A failed commit is only logged, and the rebalance goes on.
  if (auto s = meta_->Revoke(tps); !s) log::Errorf("Commit offset error:{}", s.error());
}

void kafkaInput::poll() {
  NameThread("kafka-poll");
  auto& lines = *queues_.lines;
  auto& errors = *queues_.errors;
  const size_t fetch_count = static_cast<size_t>(std::max<int64_t>(cfg_.fetch_count, 1));
  std::vector<rd_kafka_message_t*> msgs;
  std::vector<offset::Result> batch;
  msgs.reserve(fetch_count);
  batch.reserve(fetch_count);
  // Caches the index key per topic, so it is built once and not for each record. Progress entries
  // hold views of these keys, which stay valid because unordered_map does not move its elements on
  // rehash.
  std::unordered_map<std::string, offset::IndexKey> topic_keys;
  struct Progress {
    std::string_view topic;
    int32_t partition;
    int64_t bytes;
    int64_t offset;
  };
  std::vector<Progress> progress;

  while (!token_.Cancelled()) {
    // One poll: wait for the first message, then take what is ready.
    msgs.clear();
    // The 100 ms wait bounds how long an idle loop takes to notice cancellation and how often it
    // retries pending commits.
    if (rd_kafka_message_t* m = client_->Poll(std::chrono::milliseconds(100))) msgs.push_back(m);
    while (!msgs.empty() && msgs.size() < fetch_count) {
      rd_kafka_message_t* m = client_->Poll(std::chrono::milliseconds(0));
      if (!m) break;
      msgs.push_back(m);
    }
    if (msgs.empty()) {
      // The runner may finish records after the last poll that returned any, so commits must also
      // happen while the topic is idle.
      if (!cfg_.auto_commit) (void)meta_->CommitPending();
      continue;
    }
    // One chunk holds every value of the poll: one allocation, one copy each.
    size_t total = 0;
    for (auto* m : msgs) {
      if (!m->err) total += m->len;
    }
    // Each result points into this chunk and shares its ownership, so the memory lives until the
    // last record of the poll is released.
    auto chunk = Chunk::MakeForOverwrite(total);
    std::shared_ptr<const Chunk> shared = chunk;
    char* at = chunk->data();
    batch.clear();
    progress.clear();
    for (auto* m : msgs) {
      if (m->err) {
        if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
          const char* topic = m->rkt ? rd_kafka_topic_name(m->rkt) : "";
          Error e = Errorf("topic[{}] partition[{}] got error:{}", topic, m->partition, rd_kafka_message_errstr(m));
          // The error queue has no buffer, so the send waits for the runner to take the error. It
          // is offered again after each timeout, and cancellation ends the loop.
          while (errors.Send(e, token_, sync::Chan<Error>::Clock::now() + settings_.offer_retry) ==
                 sync::ChanStatus::kTimeout) {
          }
        }
        continue;
      }
      const char* topic = rd_kafka_topic_name(m->rkt);
      auto key = topic_keys.find(topic);
      if (key == topic_keys.end()) key = topic_keys.emplace(topic, offset::MakeIndexKey(topic)).first;
      offset::Result r;
      r.Type = offset::kKafkaResult;
      // A record without a value can have a null payload, which memcpy must not be given even for
      // zero bytes.
      if (m->len) std::memcpy(at, m->payload, m->len);
      r.Content = Bytes(shared, at, m->len);
      at += m->len;
      r.Index = key->second;
      r.Partition = m->partition;
      r.Offset = m->offset;
      r.Size = -1;
      // Neighbouring records of one partition share an entry. Offsets 5, 6 and 7 with 10 bytes
      // each end as bytes 30, offset 7.
      if (progress.empty() || progress.back().partition != m->partition || progress.back().topic != key->first) {
        progress.push_back({key->first, m->partition, 0, m->offset});
      }
      progress.back().bytes += static_cast<int64_t>(m->len);
      progress.back().offset = m->offset;
      batch.push_back(std::move(r));
    }
    // The values were copied above, so the client's messages can be released before the results
    // are sent.
    for (auto* m : msgs) rd_kafka_message_destroy(m);
    if (batch.empty()) continue;
    // Known to the meta before the runner can report any of them done.
    meta_->Read(batch);
    size_t sent = 0;
    while (sent < batch.size()) {
      // Queues as many records as fit without waiting; when none fit, the blocking send below
      // waits for room for a single record.
      size_t n = lines.TrySendSome(batch, sent);
      if (n > 0) {
        sent += n;
        continue;
      }
      const auto st = lines.Send(std::move(batch[sent]), token_, sync::Chan<offset::Result>::Clock::now() +
                                                                     settings_.offer_retry);
      if (st == sync::ChanStatus::kOk) {
        ++sent;
      } else if (st != sync::ChanStatus::kTimeout) {
        break;  // the token fired: these records are read again after a restart
      }
    }
    if (sent < batch.size()) break;
    // One progress event per partition per poll.
    for (const auto& p : progress) {
      // Carries bytes and last offset with -1 for the end; the monitor's events carry the end with
      // 0 bytes and offset -1.
      runtime::PublishReaderStatus(runtime::NewInputStatus(ProgressIndex(p.topic, p.partition), -1, p.bytes, p.offset),
                                   token_);
    }
    if (!cfg_.auto_commit) (void)meta_->CommitPending();
  }
  log::Infof("Reader {} stop", Name());
}

void kafkaInput::monitor() {
  NameThread("kafka-progress");
  // Sleeps before the first query, so the first end offsets appear one interval after the start.
  while (token_.SleepFor(settings_.progress_every)) {
    for (const auto& e : client_->EndOffsets(topics_, std::chrono::seconds(2))) {
      if (token_.Cancelled()) return;
      runtime::PublishReaderStatus(runtime::NewInputStatus(ProgressIndex(e.topic, e.partition), e.end, 0, -1), token_);
    }
  }
}

Status kafkaInput::Close() {
  // Makes Close idempotent, so an explicit call and the destructor can both run it.
  if (closed_.exchange(true)) return {};
  log::Infof("kafka consumer close start");
  token_.Cancel();
  if (pollThread_.joinable()) pollThread_.join();
  if (monitorThread_.joinable()) monitorThread_.join();
  // Leaving the group runs the last revocation: what was delivered is committed.
  if (client_) {
    // Runs after the joins because closing can call onRebalance, which must not overlap with the
    // poll thread's use of the same state. The callback is cleared only afterwards, so this last
    // revocation still reaches the meta.
    client_->Close();
    client_->SetRebalance(nullptr);
  }
  log::Infof("kafka confumser close end.");
  return {};
}

void Register(Settings settings) {
  log::Debugf("load input, type: kafka");
  // The loaded meta is ignored: New creates a KafkaMeta tied to its own client.
  input::RegisterSource("kafka", [settings](std::shared_ptr<offset::Meta>, const configurations::DataSourceConfig& cfg)
                                     -> Result<SourcePtr> {
    auto in = kafkaInput::New(cfg, settings);
    if (!in) return in.error();
    return SourcePtr(std::move(*in));
  });
  offset::kafkaoffset::Register();
}

}  // namespace ferrow::input::kafka
