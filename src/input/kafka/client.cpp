/*
 * Runs a consumer group member on librdkafka, from configuration through polling and commits to
 * leaving the group. New builds the handle, proves the cluster answers and subscribes; partitions
 * then arrive through onRebalance while the owner polls. onLog watches the library's own log lines
 * to keep steady_ up to date, which CommitsAllowed reports to whoever commits. The rebalance
 * callback should be set before the first Poll, or early assignments go unreported.
 */
#include "input/kafka/client.h"

#include <cstring>
#include <memory>

#include "log/log.h"

namespace ferrow::input::kafka {

namespace {

struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const { rd_kafka_topic_partition_list_destroy(l); }
};
using List = std::unique_ptr<rd_kafka_topic_partition_list_t, ListDeleter>;

std::vector<offset::TopicPartition> ToVector(const rd_kafka_topic_partition_list_t* parts) {
  std::vector<offset::TopicPartition> out;
  if (!parts) return out;
  out.reserve(static_cast<size_t>(parts->cnt));
  for (int i = 0; i < parts->cnt; ++i) out.push_back({parts->elems[i].topic, parts->elems[i].partition});
  return out;
}

// Takes ownership of the error object; null means success. A failure is logged and the rebalance
// carries on.
void Check(rd_kafka_error_t* e, const char* what) {
  if (!e) return;
  log::Errorf("kafka {} failed: {}", what, rd_kafka_error_string(e));
  rd_kafka_error_destroy(e);
}

}  // namespace

Result<std::unique_ptr<Client>> Client::New(const ClientConfig& config, std::chrono::milliseconds ping_timeout) {
  std::unique_ptr<Client> c(new Client());
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  auto fail = [&](const std::string& text) -> Result<std::unique_ptr<Client>> {
    log::Errorf("init kafka client failed:{}", text);
    return Error{text};
  };
  for (const auto& [k, v] : config.properties) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return fail(err);
    }
  }
  // Group diagnostics carry the join state (see onLog).
  const std::string* debug = config.Get("debug");
  // Appended rather than replaced, so a configured value such as "broker" becomes "broker,cgrp"
  // and onLog still gets its join state lines.
  const std::string contexts = debug ? *debug + ",cgrp" : "cgrp";
  if (rd_kafka_conf_set(conf, "debug", contexts.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
    rd_kafka_conf_destroy(conf);
    return fail(err);
  }
  // Set before the handle exists because log lines can arrive from librdkafka's own threads as
  // soon as it is created. That is also why steady_ is atomic.
  rd_kafka_conf_set_opaque(conf, c.get());
  rd_kafka_conf_set_rebalance_cb(conf, &Client::onRebalance);
  rd_kafka_conf_set_log_cb(conf, &Client::onLog);
  c->rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
  if (!c->rk_) return fail(err);  // the configuration belongs to the failed call
  // Routes the main event queue into the consumer queue, so polling for messages also serves the
  // other callbacks.
  rd_kafka_poll_set_consumer(c->rk_);

  const rd_kafka_metadata_t* md = nullptr;
  // Only the fact of a reply matters here; the metadata itself is thrown away. On failure the
  // destructor of c closes and frees the handle.
  if (rd_kafka_resp_err_t e = rd_kafka_metadata(c->rk_, 0, nullptr, &md, static_cast<int>(ping_timeout.count()));
      e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    const std::string text = rd_kafka_err2str(e);
    log::Errorf("connect to kafka failed:{}", text);
    return Errorf("connect to kafka failed:{}", text);
  }
  rd_kafka_metadata_destroy(md);

  List topics(rd_kafka_topic_partition_list_new(static_cast<int>(config.topics.size())));
  for (const auto& t : config.topics) rd_kafka_topic_partition_list_add(topics.get(), t.c_str(), RD_KAFKA_PARTITION_UA);
  if (rd_kafka_resp_err_t e = rd_kafka_subscribe(c->rk_, topics.get()); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return fail(rd_kafka_err2str(e));
  }
  return c;
}

Client::~Client() {
  Close();
  if (rk_) rd_kafka_destroy(rk_);
}

void Client::Close() {
  // Both the owner and the destructor come through here, and the consumer must be closed only
  // once. The rebalance callback can run inside this call, so whatever it captured must still be
  // alive.
  std::call_once(closed_, [this] {
    if (!rk_) return;
    if (rd_kafka_resp_err_t e = rd_kafka_consumer_close(rk_); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      log::Errorf("kafka consumer close failed: {}", rd_kafka_err2str(e));
    }
  });
}

// A returned message may carry an error or event in its err field instead of a payload, so the
// caller checks that first.
rd_kafka_message_t* Client::Poll(std::chrono::milliseconds timeout) {
  return rd_kafka_consumer_poll(rk_, static_cast<int>(timeout.count()));
}

Status Client::CommitSync(std::span<const offset::PartitionPosition> positions) {
  if (positions.empty()) return {};
  List list(rd_kafka_topic_partition_list_new(static_cast<int>(positions.size())));
  for (const auto& p : positions) {
    // The offset is sent as it stands, and a restarted member resumes at exactly that value: 42
    // means that 41 was the last message handled.
    rd_kafka_topic_partition_list_add(list.get(), p.topic.c_str(), p.partition)->offset = p.offset;
  }
  if (rd_kafka_resp_err_t e = rd_kafka_commit(rk_, list.get(), 0); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Error{rd_kafka_err2str(e)};
  }
  // A commit accepted as a whole can still fail for single partitions. The first such failure is
  // returned, although other partitions may have been committed.
  for (int i = 0; i < list->cnt; ++i) {
    if (list->elems[i].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Errorf("topic[{}] partition[{}]: {}", list->elems[i].topic, list->elems[i].partition,
                    rd_kafka_err2str(list->elems[i].err));
    }
  }
  return {};
}

// Topics and partitions whose query fails are left out, so the result can be shorter than
// expected. The timeout applies to each request: one topic with three partitions makes four, so
// 500 ms can add up to 2 s.
std::vector<Client::EndOffset> Client::EndOffsets(const std::vector<std::string>& topics,
                                                  std::chrono::milliseconds timeout) {
  std::vector<EndOffset> out;
  for (const auto& topic : topics) {
    rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk_, topic.c_str(), nullptr);
    if (!rkt) continue;
    const rd_kafka_metadata_t* md = nullptr;
    if (rd_kafka_metadata(rk_, 0, rkt, &md, static_cast<int>(timeout.count())) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      for (int t = 0; t < md->topic_cnt; ++t) {
        for (int p = 0; p < md->topics[t].partition_cnt; ++p) {
          const int32_t id = md->topics[t].partitions[p].id;
          int64_t low = 0, high = 0;
          if (rd_kafka_query_watermark_offsets(rk_, topic.c_str(), id, &low, &high,
                                               static_cast<int>(timeout.count())) == RD_KAFKA_RESP_ERR_NO_ERROR) {
            out.push_back({topic, id, high});
          }
        }
      }
      rd_kafka_metadata_destroy(md);
    }
    rd_kafka_topic_destroy(rkt);
  }
  return out;
}

void Client::onRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                         void* opaque) {
  auto* self = static_cast<Client*>(opaque);
  const auto tps = ToVector(parts);
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    // Told before the assignment takes effect, so the owner can prepare its state before messages
    // of these partitions arrive.
    if (self->rebalance_) self->rebalance_(true, false, tps);
    Check(rd_kafka_incremental_assign(rk, parts), "assign");
  } else if (err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
    const bool lost = rd_kafka_assignment_lost(rk) != 0;
    // Told before the partitions are given up, while a final commit is still possible unless they
    // were lost.
    if (self->rebalance_) self->rebalance_(false, lost, tps);
    Check(rd_kafka_incremental_unassign(rk, parts), "unassign");
  } else {
    log::Errorf("kafka rebalance failed: {}", rd_kafka_err2str(err));
    // Any other code is treated as a loss, since no orderly hand-over can be assumed.
    if (self->rebalance_) self->rebalance_(false, true, tps);
    Check(rd_kafka_incremental_unassign(rk, parts), "unassign");
  }
}

void Client::onLog(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  if (std::strcmp(fac, "CGRPJOINSTATE") == 0) {
    // "Group "g" changed join state <from> -> <to> (state up)"
    if (const char* arrow = std::strstr(buf, " -> ")) {
      const char* to = arrow + 4;
      // The character after the word is checked so that only the exact state matches. "... ->
      // steady (state up)" stores true; a move to another state, such as "init", stores false.
      const bool steady = std::strncmp(to, "steady", 6) == 0 && (to[6] == ' ' || to[6] == '\0');
      if (auto* self = static_cast<Client*>(rd_kafka_opaque(rk))) self->steady_.store(steady);
    }
  }
  // Levels follow syslog, where lower is more severe: 7 is debug, 4 a warning, 0 to 3 errors, and
  // 5 and 6 end up as info.
  if (level >= 7) {
    if (log::Enabled(log::Level::Debug)) log::Debugf("kafka {}: {}", fac, buf);
  } else if (level <= 3) {
    log::Errorf("kafka {}: {}", fac, buf);
  } else if (level == 4) {
    log::Warnf("kafka {}: {}", fac, buf);
  } else {
    log::Infof("kafka {}: {}", fac, buf);
  }
}

}  // namespace ferrow::input::kafka
