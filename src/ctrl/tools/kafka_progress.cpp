/*
 * Prints how far a consumer group has read a topic: one row per partition with committed offset,
 * log end and lag, plus the client that holds it. The calling thread works through one handle in a
 * fixed order: metadata gives the partitions, then the committed offsets and the watermarks fill
 * the rows. Meanwhile a detached thread asks for the group's members through a second handle and
 * leaves the outcome in a shared Description. If that answer is late or an error, the table still
 * appears with ClientID and Host empty and a note below; a failure on the calling thread ends the
 * command without a table.
 */
#include "ctrl/tools/kafka_progress.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "input/kafka/client_config.h"
#include "log/log.h"

namespace ferrow::ctrl::tools {
namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

// Destroying the client has to come last. In the functions below, the queues, options and events
// made for a handle are declared after it, so they are released before it.
struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
using Handle = std::unique_ptr<rd_kafka_t, HandleDeleter>;
struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const { rd_kafka_topic_partition_list_destroy(l); }
};
using List = std::unique_ptr<rd_kafka_topic_partition_list_t, ListDeleter>;
struct QueueDeleter {
  void operator()(rd_kafka_queue_t* q) const { rd_kafka_queue_destroy(q); }
};
using Queue = std::unique_ptr<rd_kafka_queue_t, QueueDeleter>;
// Results taken from an event point into its memory, so the event must outlive each use of them;
// what is needed longer is copied out.
struct EventDeleter {
  void operator()(rd_kafka_event_t* e) const { rd_kafka_event_destroy(e); }
};
using Event = std::unique_ptr<rd_kafka_event_t, EventDeleter>;
struct OptionsDeleter {
  void operator()(rd_kafka_AdminOptions_t* o) const { rd_kafka_AdminOptions_destroy(o); }
};
using Options = std::unique_ptr<rd_kafka_AdminOptions_t, OptionsDeleter>;

void quietLog(const rd_kafka_t*, int, const char*, const char*) {}

void forwardLog(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  // librdkafka uses syslog levels, where a lower number is more severe: 4 is a warning and passes,
  // while 5 (notice) to 7 (debug) are dropped.
  if (level <= 4) log::Warnf("kafka {}: {}", fac, buf);
}

// A client handle for administration and metadata only: it never subscribes,
// so it never joins the group it asks about. Logging stays off the handle
// that may outlive the command (its callback could run during exit).
Result<Handle> newHandle(const Properties& properties, bool quiet) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  for (const auto& [k, v] : properties) {
    if (k == "debug") continue;
    // One rejected property fails the whole client. Until rd_kafka_new succeeds the configuration
    // is still owned here, so this path has to free it.
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return Error{std::string(err)};
    }
  }
  rd_kafka_conf_set_log_cb(conf, quiet ? &quietLog : &forwardLog);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
  if (!rk) return Error{std::string(err)};  // the configuration belongs to the failed call
  return Handle(rk);
}

// Options are tied to the operation `op`, so a caller must name the one it is about to start. The
// limit covers the whole request, in milliseconds.
Options adminOptions(rd_kafka_t* rk, rd_kafka_admin_op_t op, std::chrono::milliseconds timeout) {
  Options o(rd_kafka_AdminOptions_new(rk, op));
  char err[256];
  rd_kafka_AdminOptions_set_request_timeout(o.get(), static_cast<int>(timeout.count()), err, sizeof(err));
  return o;
}

struct Member {
  std::string client_id;
  std::string host;
};
using Holders = std::map<int32_t, Member>;  // partition -> member

// The outcome of the group's description, handed from its thread.
struct Description {
  // Guards `done` and `holders`. The waiter tests `done` under this lock, so an answer that
  // arrives before it starts to wait is not missed. The initial error in `holders` is a
  // placeholder that is not read while `done` is false.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<Holders> holders = Errorf("no answer");
};

// Runs on its own thread with its own handle. Once the waiter has given up,
// nothing here touches anything but the shared description.
void describe(std::shared_ptr<Description> d, Properties properties, std::string group, std::string topic,
              std::chrono::milliseconds timeout) {
  // Each way out of this function calls it exactly once. `d` is a shared pointer held by value, so
  // the description still exists if the command has already returned.
  auto finish = [&](Result<Holders> r) {
    std::lock_guard lock(d->mu);
    d->holders = std::move(r);
    d->done = true;
    d->cv.notify_all();
  };
  auto h = newHandle(properties, true);
  if (!h) return finish(h.error());
  Handle handle = std::move(*h);
  Queue queue(rd_kafka_queue_new(handle.get()));
  Options options = adminOptions(handle.get(), RD_KAFKA_ADMIN_OP_DESCRIBECONSUMERGROUPS, timeout);
  const char* groups[] = {group.c_str()};
  rd_kafka_DescribeConsumerGroups(handle.get(), groups, 1, options.get(), queue.get());
  Event ev(rd_kafka_queue_poll(queue.get(), static_cast<int>(timeout.count())));
  if (!ev) {
    finish(Errorf("no answer within {} ms", timeout.count()));
    // The request is still pending on this handle, and destroying it could
    // wait for it without limit: leave the handle to the process's end.
    (void)queue.release();
    (void)handle.release();
    return;
  }
  // The request can fail as a whole, which is tested here, or for the group alone, which is tested
  // per description below. Either way the waiter gets the error text instead of holders.
  if (rd_kafka_event_error(ev.get())) return finish(Errorf("{}", rd_kafka_event_error_string(ev.get())));
  const auto* result = rd_kafka_event_DescribeConsumerGroups_result(ev.get());
  size_t n = 0;
  const auto** descs = result ? rd_kafka_DescribeConsumerGroups_result_groups(result, &n) : nullptr;
  Holders holders;
  for (size_t i = 0; i < n; ++i) {
    if (const rd_kafka_error_t* e = rd_kafka_ConsumerGroupDescription_error(descs[i])) {
      return finish(Errorf("{}", rd_kafka_error_string(e)));
    }
    const size_t members = rd_kafka_ConsumerGroupDescription_member_count(descs[i]);
    for (size_t m = 0; m < members; ++m) {
      const auto* member = rd_kafka_ConsumerGroupDescription_member(descs[i], m);
      const auto* assignment = rd_kafka_MemberDescription_assignment(member);
      const auto* parts = assignment ? rd_kafka_MemberAssignment_partitions(assignment) : nullptr;
      for (int p = 0; parts && p < parts->cnt; ++p) {
        // A member may also hold partitions of other topics. With topic "orders", a member
        // assigned orders/0, orders/2 and audit/0 is entered for partitions 0 and 2.
        if (topic != parts->elems[p].topic) continue;
        const char* id = rd_kafka_MemberDescription_client_id(member);
        const char* host = rd_kafka_MemberDescription_host(member);
        holders[parts->elems[p].partition] = {id ? id : "", host ? host : ""};
      }
    }
  }
  finish(std::move(holders));
}

// One partition's figures, filled in three steps: the number from the metadata, then `committed`,
// then `low` and `high`. `high` is the offset the next record will get, so the last record sits at
// or below high - 1.
struct Row {
  int32_t partition = 0;
  int64_t committed = -1;  // -1: the group has committed nothing here
  int64_t low = 0;
  int64_t high = 0;
};

// Committed offsets of `group` for exactly the listed partitions.
Status committedOffsets(rd_kafka_t* rk, const std::string& group, const std::string& topic, std::vector<Row>& rows,
                        std::chrono::milliseconds timeout) {
  // The rows must already carry their partition numbers. A partition that the answer leaves out
  // keeps its committed value of -1.
  List parts(rd_kafka_topic_partition_list_new(static_cast<int>(rows.size())));
  for (const auto& r : rows) rd_kafka_topic_partition_list_add(parts.get(), topic.c_str(), r.partition);
  rd_kafka_ListConsumerGroupOffsets_t* request = rd_kafka_ListConsumerGroupOffsets_new(group.c_str(), parts.get());
  Queue queue(rd_kafka_queue_new(rk));
  Options options = adminOptions(rk, RD_KAFKA_ADMIN_OP_LISTCONSUMERGROUPOFFSETS, timeout);
  rd_kafka_ListConsumerGroupOffsets(rk, &request, 1, options.get(), queue.get());
  // librdkafka works on its own copy of the request, so it can be freed before the answer arrives.
  rd_kafka_ListConsumerGroupOffsets_destroy(request);
  // The request's own time limit answers first; the margin only guards it.
  Event ev(rd_kafka_queue_poll(queue.get(), static_cast<int>(timeout.count()) + 5000));
  if (!ev) return Errorf("no answer within {} ms", timeout.count());
  if (rd_kafka_event_error(ev.get())) return Errorf("{}", rd_kafka_event_error_string(ev.get()));
  const auto* result = rd_kafka_event_ListConsumerGroupOffsets_result(ev.get());
  size_t n = 0;
  const auto** groups = result ? rd_kafka_ListConsumerGroupOffsets_result_groups(result, &n) : nullptr;
  if (n != 1) return Errorf("unexpected answer with {} groups", n);
  if (const rd_kafka_error_t* e = rd_kafka_group_result_error(groups[0])) {
    return Errorf("{}", rd_kafka_error_string(e));
  }
  const rd_kafka_topic_partition_list_t* got = rd_kafka_group_result_partitions(groups[0]);
  for (int i = 0; got && i < got->cnt; ++i) {
    const auto& tp = got->elems[i];
    // An error on a single partition fails the whole call, so the table never mixes real offsets
    // with unread ones.
    if (tp.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Errorf("partition {}: {}", tp.partition, rd_kafka_err2str(tp.err));
    }
    for (auto& r : rows) {
      // For a partition without a commit, librdkafka reports a negative marker (-1001). Any
      // negative value is stored as -1, the one value the lag calculation has to know.
      if (r.partition == tp.partition && topic == tp.topic) r.committed = tp.offset >= 0 ? tp.offset : -1;
    }
  }
  return {};
}

std::string table(const std::vector<Row>& rows, const Holders& holders) {
  std::vector<std::vector<std::string>> cells;
  cells.push_back({"Partition", "Offset", "LogSize", "Lag", "ClientID", "Host"});
  // Committed 120 with high 150 gives a lag of 30. With nothing committed, low 40 and high 150
  // give 110, and the Offset column shows -1.
  for (const auto& r : rows) {
    // Nothing committed yet: every record still in the log is behind.
    const int64_t lag = r.committed >= 0 ? r.high - r.committed : r.high - r.low;
    const auto h = holders.find(r.partition);
    cells.push_back({std::to_string(r.partition), std::to_string(r.committed), std::to_string(r.high),
                     std::to_string(lag), h != holders.end() ? h->second.client_id : "",
                     h != holders.end() ? h->second.host : ""});
  }
  // Widths are taken from the plain text before the colours are added, because escape sequences
  // take up bytes but no columns on the terminal.
  std::vector<size_t> width(cells[0].size(), 0);
  for (const auto& line : cells) {
    for (size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());
  }
  std::string text;
  for (size_t l = 0; l < cells.size(); ++l) {
    std::string line;
    for (size_t c = 0; c < cells[l].size(); ++c) {
      const std::string& cell = cells[l][c];
      if (l == 0) {
        line += "\x1b[4;32m" + cell + "\x1b[0m";
      } else if (c == 0) {
        line += "\x1b[33m" + cell + "\x1b[0m";
      } else {
        line += cell;
      }
      // Pads to the column's width plus a gap of two. Under "Partition" (9 characters) the cell
      // "0" gets 9 - 1 + 2 = 10 spaces, so the next column starts at the same place in each line.
      // The last cell gets none.
      if (c + 1 < cells[l].size()) line += std::string(width[c] - cell.size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

// Written as raw bytes, not as a printf format, so a "%" in a host name or error text comes out
// unchanged.
void print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

void kafkaProgress(const configurations::DataSourceConfig& ds, std::FILE* out, const KafkaProgressSettings& s) {
  auto config = input::kafka::BuildClientConfig(ds);
  if (!config) {
    const std::string text = fmt::format("{}", config.error());
    // A prefix test: rfind with position 0 looks for a match at the start alone. This kind of
    // error goes to the log, the others to `out`.
    if (text.rfind("unsupported protocol:", 0) == 0) {
      log::Errorf("{}", text);
    } else {
      print(out, fmt::format("failed to create kafka client:{}\n", text));
    }
    return;
  }
  auto h = newHandle(config->properties, false);
  if (!h) {
    print(out, fmt::format("failed to create kafka client:{}\n", h.error()));
    return;
  }
  rd_kafka_t* rk = h->get();
  const std::string& topic = ds.topic;

  // The topic's metadata is both the reachability check and the partition
  // list the committed offsets are asked for.
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  // The 0 limits the answer to the topic of `rkt`. On success the metadata is ours to destroy; on
  // failure there is none to free.
  const rd_kafka_resp_err_t e = rd_kafka_metadata(rk, 0, rkt, &md, static_cast<int>(s.connect_timeout.count()));
  if (rkt) rd_kafka_topic_destroy(rkt);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    print(out, fmt::format("connect to kafka error:{} \n", rd_kafka_err2str(e)));
    return;
  }
  std::vector<Row> rows;
  rd_kafka_resp_err_t topicErr = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int t = 0; t < md->topic_cnt; ++t) {
    if (topic != md->topics[t].topic) continue;
    // The request can succeed while the topic itself carries an error, for example when it does
    // not exist, so this code is kept for the check after the metadata is freed.
    topicErr = md->topics[t].err;
    for (int p = 0; p < md->topics[t].partition_cnt; ++p) rows.push_back({md->topics[t].partitions[p].id});
  }
  rd_kafka_metadata_destroy(md);
  if (topicErr != RD_KAFKA_RESP_ERR_NO_ERROR || rows.empty()) {
    print(out, fmt::format("failed to get topic offset:topic {}: {}", topic,
                           topicErr != RD_KAFKA_RESP_ERR_NO_ERROR ? rd_kafka_err2str(topicErr) : "no partitions"));
    return;
  }
  // The broker's order is not fixed; sorting makes the table run by partition number.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.partition < b.partition; });

  // Shared ownership, because the detached thread may outlive this function, also through the
  // early returns below. std::thread copies the other arguments, so the thread holds no reference
  // to `ds` or `config`.
  auto description = std::make_shared<Description>();
  std::thread(describe, description, config->properties, ds.consumer_group, topic, s.describe_timeout).detach();

  if (Status st = committedOffsets(rk, ds.consumer_group, topic, rows, s.offsets_timeout); !st) {
    print(out, fmt::format("failed to get topic offset:{}", st.error()));
    return;
  }
  // The log end is read after the committed offsets, so progress made between the two reads cannot
  // turn a lag negative. Partitions are asked one by one, each with its own time limit, and the
  // first failure ends the command.
  for (auto& r : rows) {
    if (rd_kafka_resp_err_t we = rd_kafka_query_watermark_offsets(rk, topic.c_str(), r.partition, &r.low, &r.high,
                                                                  static_cast<int>(s.connect_timeout.count()));
        we != RD_KAFKA_RESP_ERR_NO_ERROR) {
      print(out, fmt::format("failed to get topic offset:partition {}: {}", r.partition, rd_kafka_err2str(we)));
      return;
    }
  }

  Holders holders;
  std::string note;
  {
    std::unique_lock lock(description->mu);
    // The description started before the offsets were read, so this waits
    // at most its own limit in all.
    description->cv.wait_for(lock, s.describe_timeout + std::chrono::milliseconds(500),
                             [&] { return description->done; });
    if (!description->done) {
      note = "no answer";
    } else if (description->holders) {
      // Moving the map out is fine once `done` is set: the thread does not touch it again after
      // finish.
      holders = std::move(*description->holders);
    } else {
      note = fmt::format("{}", description->holders.error());
    }
  }
  std::string text = table(rows, holders);
  if (!note.empty()) {
    text += fmt::format("ClientID and Host unknown: the description of group {} failed: {}\n", ds.consumer_group, note);
  }
  print(out, text);
}

}  // namespace ferrow::ctrl::tools
