#pragma once
// runner::Runner: the pipeline of one data source.
//
//   input -> reader -> station -> middleware -> send queue i -> sender i -> receiver
//                                                                  |
//                      offsets map <- delivered (and dropped) ranges
//
// Tasks (named threads): "reader", "station", "middleware", "sender<i>" and,
// for files, "offset-export" running the tracker's EventBus. Without a parser
// plugin the station would only mark lines complete: the "middleware" task
// then takes the source's lines itself, marks them and runs them through the
// middlewares (no "reader" or "station" thread, no hand-over between them).
// Every hand-over moves a batch of lines through a bounded queue that waits
// while full, so a slow receiver slows reading down; queued lines are bounded
// by about (2 + 2 x send_thread_num) x capacity.
//
//   runner::Runner r;
//   if (auto s = r.Run(token, ds, meta_dir); !s) ... ;  // starts the tasks, returns
//   token.Cancel(); runner::Stop();                      // at shutdown
//
// Ranges reach the offsets map only after their batch was delivered; ranges
// of lines that can never be delivered (empty results, lines rejected by the
// middlewares or dropped by the station) are reported as done and Invalid, so
// a file's committed offset never sticks behind them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/source/input.h"
#include "middleware/middleware.h"
#include "offset/meta.h"
#include "offset/result.h"
#include "output/output.h"
#include "runner/rate_limiter.h"
#include "runner/split_ledger.h"
#include "runner/station.h"
#include "runner/utf8_repair.h"
#include "sync/cancel_token.h"
#include "sync/chan.h"
#include "utils/result.h"

namespace ferrow::configurations {
struct DataSourceConfig;
}
namespace ferrow::offset {
class KafkaMeta;
}
namespace ferrow::input {
class Source;
}
namespace ferrow::input::kafka {
class BlockPartitionsRevoked;
}

namespace ferrow::runner {

// The offset record of a source: files carry an offset::Meta (with its offsets
// map), Kafka a KafkaMeta (commits after delivery).
using SourceMeta = std::variant<std::monostate, std::shared_ptr<offset::Meta>, std::shared_ptr<offset::KafkaMeta>>;

// What the runner uses of its input. Built from an input::Source by
// FromSource, or directly by tests.
struct InputPort {
  std::string type;                      // "file" or "kafka"
  std::function<Status(const sync::CancelToken&)> start;
  sync::Chan<offset::Result>* results = nullptr;
  sync::Chan<Error>* errors = nullptr;   // may be null
  SourceMeta meta;
  middleware::SenderIndexFn sender_index;
  std::function<Status()> close;
  // Kafka: the revocation hand-off (the listener takes the trigger, drains
  // and answers with InActive).
  input::kafka::BlockPartitionsRevoked* revocations = nullptr;
  std::shared_ptr<void> keep_alive;      // owns the source behind the functions
};

// The port of a built source (keeps the source alive).
InputPort FromSource(std::shared_ptr<input::Source> source);

using InputFactory = std::function<Result<InputPort>(const configurations::DataSourceConfig& cfg,
                                                     const std::string& type, const std::string& index_type,
                                                     const std::string& meta_dir)>;

// The factory used by runners that were given none; unset, it is
// NewInputPort. Start-up only.
void SetDefaultInputFactory(InputFactory factory);

// The port of a source built by the source registry (input::NewInputInstance).
Result<InputPort> NewInputPort(const configurations::DataSourceConfig& cfg, const std::string& type,
                               const std::string& index_type, const std::string& meta_dir);

struct Settings {
  std::chrono::nanoseconds sender_tick = std::chrono::milliseconds(100);
  std::chrono::nanoseconds drain_poll = std::chrono::seconds(1);
  std::chrono::nanoseconds drain_log_every = std::chrono::seconds(60);
  // Lines moved per queue hand-over: a file read batch (1024 lines) passes
  // whole, one wake-up of each stage per batch.
  size_t hand_over = 1024;
  // The reader waits at most this long for more of the source's lines to fill
  // a hand-over (0: it passes on whatever one receive gave).
  std::chrono::nanoseconds gather = std::chrono::milliseconds(2);
  StationSettings station;
  InputFactory input;      // empty: the default factory
  // A file whose lines are not valid UTF-8 raises at most one alert per this period.
  std::chrono::nanoseconds invalid_utf8_alert_every = std::chrono::minutes(1);
  // runner::Stop ends within this bound whatever the receiver does: requests
  // in flight are aborted, the senders return, what they delivered is
  // recorded and the final offset file written.
  std::chrono::nanoseconds stop_bound = std::chrono::seconds(10);
  // Metric seams: send_data_delay and parser_data_time_use (nanoseconds).
  std::function<void(std::chrono::nanoseconds)> on_send_delay;
  std::function<void(std::chrono::nanoseconds)> on_parse_time;
};

class Runner {
 public:
  explicit Runner(Settings settings = {});
  ~Runner();  // cancels and joins the runner's tasks
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Status Init(const sync::CancelToken& token, const configurations::DataSourceConfig& cfg,
              const std::string& meta_dir);
  // Init, then starts every task; returns once the reader runs (or failed).
  Status Run(const sync::CancelToken& token, const configurations::DataSourceConfig& cfg,
             const std::string& meta_dir);

  const std::string& Name() const { return name_; }
  const configurations::DataSourceConfig& RunnerConfigs() const { return *cfg_; }

  // Lines queued for sender i and not yet sent.
  int64_t Pending(size_t i) const { return chanSize_[i].load(); }
  size_t Senders() const { return senders_.size(); }
  // Waits until every send queue is drained and, for Kafka, every record read
  // was delivered or dropped (or the token fires).
  void checkDataChanSize(const sync::CancelToken& token);
  // Index validation: [0, senders) unchanged, anything else a random sender.
  int64_t checkAndReturnDataChanelIdx(int64_t idx);

  // Closes the input and stops the parser (runner::Stop calls this).
  void CloseInput();
  // Joins the tasks; the token must have been cancelled.
  void Join();

  // The stop, in order (runner::Stop). The token must have been cancelled.
  // Waits until the reader, station, middleware and sender tasks ended (false
  // when `deadline` came first).
  bool WaitPipeline(std::chrono::steady_clock::time_point deadline);
  // Lets the offset tracker write its final state: nothing more is delivered.
  void FinishOffsets();
  std::chrono::nanoseconds StopBound() const { return settings_.stop_bound; }

 private:
  Status runRead();
  // Reused buffers of the two halves of the line path, and the outcome of
  // taking one batch from the source.
  struct ReadSide;
  struct MidSide;
  enum class Took { kLines, kNothing, kStop };
  void initReadSide(ReadSide& rs) const;
  void initMidSide(MidSide& ms) const;
  // One batch from the source made into lines (rs.lines): rate limit, empty
  // results, the source's errors. kStop once the token fired.
  Took takeBatch(ReadSide& rs);
  // Runs `lines` through the middlewares and hands them to the send queues
  // (moved from); false once the token fired.
  bool handleBatch(MidSide& ms, std::vector<source::Input>& lines);
  void reportReadError(const Error& e);
  void drainReadErrors();
  void logReadExit();
  // With a parser plugin: the reader task (to the station) and the middleware
  // task (from it). Without: one task does both.
  void readLoop();
  void runReadFromStation();
  void readAndHandle();
  void listens(size_t i);
  bool isExecSend(const output::Output& o, output::Clock::time_point now) const;
  // The queued lines worth waking sender `o` for at `now`; lowers `until` to
  // the end of its batch interval.
  size_t linesToWakeFor(const output::Output& o, output::Clock::time_point now,
                        output::Clock::time_point& until) const;
  void send(output::Output& o, const std::string& status_name);
  void sendOrDrop(output::Output& o, const std::string& status_name);
  void reportDropped(std::span<const offset::Offset> ranges);
  void offsetCommitListen();
  std::shared_ptr<offset::KafkaMeta> kafkaMeta() const;
  // Publishes an alert of this data source without waiting (rate-limited per kind).
  void alert(std::string_view kind, std::string text);
  std::shared_ptr<offset::Wrapper> offsets() const;

  Settings settings_;
  std::string name_;
  std::shared_ptr<const configurations::DataSourceConfig> cfg_;
  int32_t stopped_ = 0;
  size_t sendConcurrentNum_ = 0;
  InputPort input_;
  bool inputReady_ = false;
  std::vector<output::OutputPtr> senders_;
  std::vector<std::unique_ptr<sync::Chan<source::Input>>> dataChans_;
  std::unique_ptr<std::atomic<int64_t>[]> chanSize_;
  bool limit_ = false;
  std::unique_ptr<RateLimiter> ratelimit_;
  std::unique_ptr<middleware::MiddleWrapper> midWrapper_;
  std::unique_ptr<Station> station_;
  SplitLedger ledger_;  // ranges of split lines until every piece was settled
  std::unique_ptr<Utf8Repair> utf8_;

  // Starts a pipeline task (counted until it returns).
  void spawn(std::function<void()> fn);

  sync::CancelToken token_;  // child of the caller's token
  // The offset tracker's loop stops only after the pipeline: the ranges of
  // batches delivered while stopping reach its final export.
  sync::CancelToken exportToken_;
  std::vector<std::thread> threads_;
  std::thread exporter_;
  std::mutex runningMu_;
  std::condition_variable runningCv_;
  size_t running_ = 0;
  std::atomic<bool> closed_{false};
  bool registered_ = false;
};

// The orderly stop of all registered runners, bounded by their stop_bound:
// waits for their pipeline tasks (requests in flight are aborted by the
// cancelled token), lets every offset tracker record what was delivered and
// write its final offset file, then stops the parsers, closes the inputs and
// joins the tasks. Call after cancelling the runners' token. False when a task
// or an exporter did not end within the bound (it is left running; the caller
// should end the process).
bool Stop();

// Registered runners (by Name).
size_t RegisteredRunners();

}  // namespace ferrow::runner
