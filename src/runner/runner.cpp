#include "runner/runner.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

#include "configurations/records.h"
#include "core/runtime/status.h"
#include "eventbus/alert_message.h"
#include "log/format.h"
#include "log/log.h"
#include "input/kafka/revoked_block.h"
#include "offset/exporters.h"
#include "offset/kafka_meta.h"
#include "sync/select.h"
#include "utils/uuid.h"

namespace ferrow::runner {

namespace {

std::mutex g_mu;
InputFactory g_input_factory;
std::map<std::string, Runner*> g_runners;

InputFactory DefaultInputFactory() {
  std::lock_guard lock(g_mu);
  return g_input_factory ? g_input_factory : InputFactory(NewInputPort);
}

void NameThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

int64_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<int64_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng));
}

}  // namespace

void SetDefaultInputFactory(InputFactory factory) {
  std::lock_guard lock(g_mu);
  g_input_factory = std::move(factory);
}

size_t RegisteredRunners() {
  std::lock_guard lock(g_mu);
  return g_runners.size();
}

Runner::Runner(Settings settings) : settings_(std::move(settings)) {
  if (settings_.hand_over == 0) settings_.hand_over = 1;
}

Runner::~Runner() {
  token_.Cancel();
  exportToken_.Cancel();
  Join();
  CloseInput();
  if (registered_) {
    std::lock_guard lock(g_mu);
    g_runners.erase(name_);
  }
}

void Runner::alert(std::string_view kind, std::string text) {
  eventbus::PublishAlert(cfg_ ? std::string_view(cfg_->app_id) : std::string_view(), kind, std::move(text));
}

std::shared_ptr<offset::Wrapper> Runner::offsets() const {
  if (auto* meta = std::get_if<std::shared_ptr<offset::Meta>>(&input_.meta); meta && *meta) return (*meta)->OffsetsMap;
  return nullptr;
}

std::shared_ptr<offset::KafkaMeta> Runner::kafkaMeta() const {
  if (auto* meta = std::get_if<std::shared_ptr<offset::KafkaMeta>>(&input_.meta)) return *meta;
  return nullptr;
}

// Lines that can never be delivered count as done: a file's committed offset
// and a Kafka partition's committed position would otherwise stick behind them.
void Runner::reportDropped(std::span<const offset::Offset> ranges) {
  if (ranges.empty()) return;
  if (auto kafka = kafkaMeta()) {
    if (auto s = kafka->Done(ranges, !cfg_->auto_commit); !s) log::Errorf("Commit offset error:{}", s.error());
    return;
  }
  auto map = offsets();
  if (!map) return;
  std::vector<offset::Offset> invalid(ranges.begin(), ranges.end());
  for (auto& r : invalid) r.Invalid = true;
  map->UpdateOffsetRecords(invalid);
}

Status Runner::Init(const sync::CancelToken& token, const configurations::DataSourceConfig& cfg,
                    const std::string& meta_dir) {
  token_ = token.Child();
  cfg_ = std::make_shared<const configurations::DataSourceConfig>(cfg);
  const auto& c = *cfg_;
  if (c.limit) {
    limit_ = true;
    ratelimit_ = std::make_unique<RateLimiter>(static_cast<double>(c.iops), 10);
  }

  StationSettings ss = settings_.station;
  if (!ss.dropped) ss.dropped = [this](std::span<const offset::Offset> r) { reportDropped(r); };
  if (!ss.alert) ss.alert = [this](std::string text) { alert("parser retry", std::move(text)); };
  ss.ledger = &ledger_;
  utf8_ = std::make_unique<Utf8Repair>(c.app_id, settings_.invalid_utf8_alert_every,
                                       [this](std::string text) { alert("invalid utf-8", std::move(text)); });
  auto station = Station::NewStation(c, std::move(ss));
  if (!station) return station.error();
  station_ = std::move(*station);

  log::Infof("[{}] sender channel cache concurrency: {} sink capacity: {}", c.app_id, c.send_thread_num, c.capacity);

  InputFactory factory = settings_.input ? settings_.input : DefaultInputFactory();
  Result<InputPort> port = factory ? factory(c, c.type, c.file_identify_type, meta_dir)
                                   : Result<InputPort>(Errorf("reader type unsupported: {}", c.type));
  if (!port) {
    log::CErrorf("build reader/parser instance failed: {}", port.error());
    return port.error();
  }
  input_ = std::move(*port);
  inputReady_ = true;

  if (c.type != "kafka") {
    if (auto map = offsets()) {
      exporter_ = std::thread([map, tok = exportToken_] {
        NameThread("offset-export");
        map->EventBus(tok);
      });
    }
  }

  sendConcurrentNum_ = static_cast<size_t>(std::max<int64_t>(c.send_thread_num, 1));
  for (size_t i = 0; i < sendConcurrentNum_; ++i) {
    auto out = output::NewOutput(c, "sender" + std::to_string(i));
    if (!out) {
      log::Errorf("init sender failed, exiting!: {}", out.error());
      return out.error();
    }
    if (auto s = (*out)->Init(c); !s) {
      log::Errorf("init sender failed, exiting!: {}", s.error());
      return s.error();
    }
    // The interval rule counts from the sender's creation.
    (*out)->UpdateSendTime(output::Clock::now());
    log::Infof("{} sender started", (*out)->Name());
    senders_.push_back(std::move(*out));
  }
  chanSize_ = std::make_unique<std::atomic<int64_t>[]>(sendConcurrentNum_);
  for (size_t i = 0; i < sendConcurrentNum_; ++i) chanSize_[i].store(0);

  auto mids = middleware::Wrapper(c, input_.sender_index ? input_.sender_index : middleware::SenderIndexFn(
                                                                                      [](std::string_view) {
                                                                                        return Result<int64_t>(
                                                                                            source::kNoSender);
                                                                                      }));
  if (!mids) {
    log::CErrorf("{}", mids.error());
    return mids.error();
  }
  midWrapper_ = std::move(*mids);

  name_ = utils::GenerateUUID();
  {
    std::lock_guard lock(g_mu);
    g_runners[name_] = this;
    registered_ = true;
  }
  return {};
}

Status Runner::Run(const sync::CancelToken& token, const configurations::DataSourceConfig& cfg,
                   const std::string& meta_dir) {
  if (auto s = Init(token, cfg, meta_dir); !s) return s;
  const size_t cap = static_cast<size_t>(std::max<int64_t>(cfg_->capacity, 1));
  for (size_t i = 0; i < sendConcurrentNum_; ++i) {
    dataChans_.push_back(std::make_unique<sync::Chan<source::Input>>(cap));
  }
  for (size_t i = 0; i < sendConcurrentNum_; ++i) spawn([this, i] { listens(i); });
  if (input_.type == "kafka" && input_.revocations) spawn([this] { offsetCommitListen(); });
  if (station_->HasParser()) {
    spawn([this] { station_->Run(token_); });
    spawn([this] { runReadFromStation(); });
  }
  return runRead();
}

Status Runner::runRead() {
  if (!inputReady_ || !input_.results) {
    log::Infof("init input failed");
    return Error{"[runRead] station is nil"};
  }
  // One task both takes the lines and runs the middlewares on them, away from
  // the queue for a whole batch at a time: the source fills the next batch
  // meanwhile instead of stopping after the queue's few lines.
  if (!station_->HasParser()) input_.results->SetReceiverBatch(settings_.hand_over);
  if (input_.start) {
    if (auto s = input_.start(token_); !s) {
      log::Errorf("start reader failed: {}", s.error());
      return Errorf("start reader failed: {}", s.error());
    }
  }
  // Without a parser the station would only mark each line complete: one
  // task takes the source's lines and runs them through the middlewares,
  // which spares a thread, its wake-ups and a hand-over per batch.
  if (station_->HasParser()) {
    spawn([this] { readLoop(); });
  } else {
    spawn([this] { readAndHandle(); });
  }
  return {};
}

struct Runner::ReadSide {
  std::vector<offset::Result> batch;
  std::vector<source::Input> lines;  // what the last takeBatch gave
  std::vector<offset::Offset> empty;
  std::chrono::steady_clock::time_point start;  // when the lines began to be made
  bool report_empty = false;
  // A parser plugin gets the lines as they were read: make them valid UTF-8
  // first. Without one the middlewares' parse finds invalid lines for free.
  bool repair_first = false;
  // Without a parser no station marks the lines complete.
  bool mark_last = false;
};

struct Runner::MidSide {
  std::vector<std::vector<source::Input>> per_sender;
  std::vector<offset::Offset> rejected;
  bool file_source = false;
  bool kafka_source = false;
  // The pieces of a split line may go to several senders. Each sender's last
  // piece of it is marked last (a sender holding an unmarked piece would
  // never flush), and lists are handed over only between split lines.
  std::vector<size_t> open_piece;
  bool split_open = false;
  // The same task takes the source's lines: it reports the source's errors
  // while a full send queue holds it up.
  bool reads_source = false;
};

namespace {
constexpr size_t kNoPiece = static_cast<size_t>(-1);
}

void Runner::initReadSide(ReadSide& rs) const {
  rs.batch.reserve(settings_.hand_over);
  rs.lines.reserve(settings_.hand_over);
  rs.report_empty = offsets() != nullptr || kafkaMeta() != nullptr;
  rs.repair_first = cfg_->parser.has_value();
  rs.mark_last = !station_->HasParser();
}

void Runner::initMidSide(MidSide& ms) const {
  ms.per_sender.resize(sendConcurrentNum_);
  ms.open_piece.assign(sendConcurrentNum_, kNoPiece);
  ms.file_source = offsets() != nullptr;
  ms.kafka_source = kafkaMeta() != nullptr;
}

void Runner::reportReadError(const Error& e) {
  if (e.Is(ErrorKind::kEndOfFile)) return;
  if (e.Is(ErrorKind::kNotFound)) log::Debugf("Runner[{}] reader - error: {}", name_, e);
  log::Errorf("Runner[{}] reader - error: {}", name_, e);
}

void Runner::drainReadErrors() {
  if (!input_.errors) return;
  Error e;
  while (input_.errors->TryRecv(e) == sync::ChanStatus::kOk) reportReadError(e);
}

Runner::Took Runner::takeBatch(ReadSide& rs) {
  auto& results = *input_.results;
  rs.batch.clear();
  auto st = results.RecvBatch(rs.batch, settings_.hand_over, token_);
  if (st == sync::ChanStatus::kCancelled) return Took::kStop;
  // The source hands over a few lines at a time (its queue is small): gather
  // a fuller batch for one hand-over downstream, waiting at most `gather`.
  if (st == sync::ChanStatus::kOk && rs.batch.size() < settings_.hand_over && settings_.gather.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + settings_.gather;
    while (rs.batch.size() < settings_.hand_over) {
      st = results.RecvBatch(rs.batch, settings_.hand_over - rs.batch.size(), token_, until);
      if (st != sync::ChanStatus::kOk) break;
    }
    if (st == sync::ChanStatus::kCancelled) return Took::kStop;
    if (st == sync::ChanStatus::kTimeout) st = sync::ChanStatus::kOk;
  }
  drainReadErrors();
  if (st == sync::ChanStatus::kClosed && rs.batch.empty()) {
    // The input ended; its errors may still come until the token fires.
    Error e;
    while (input_.errors && input_.errors->Recv(e, token_) == sync::ChanStatus::kOk) reportReadError(e);
    while (token_.SleepFor(std::chrono::hours(1))) {
    }
    return Took::kStop;
  }
  if (rs.batch.empty()) return Took::kNothing;
  rs.start = std::chrono::steady_clock::now();
  rs.lines.clear();
  rs.empty.clear();
  for (auto& r : rs.batch) {
    if (limit_ && !ratelimit_->Take(token_)) break;
    if (r.Content.empty()) {
      if (rs.report_empty) rs.empty.push_back(r.GetOffset());
      continue;
    }
    if (rs.repair_first) {
      if (auto fixed = utf8_->Repair(r.Content, r)) r.Content = std::move(*fixed);
    }
    rs.lines.emplace_back(std::move(r));
  }
  if (!rs.empty.empty()) reportDropped(rs.empty);
  if (rs.lines.empty()) return Took::kNothing;
  if (rs.mark_last) {
    for (auto& line : rs.lines) line.SetLast();
  }
  return Took::kLines;
}

void Runner::logReadExit() {
  log::Infof("Runner[{}] exited from run [{}]", name_, stopped_);
  log::Infof("appid[{}] runner exit from read!", cfg_->app_id);
}

void Runner::readLoop() {
  NameThread("reader");
  ReadSide rs;
  initReadSide(rs);
  // The source's errors wake the wait for lines: no polling while idle.
  std::optional<sync::SideWakesMain<offset::Result, Error>> wake_on_errors;
  if (input_.errors) wake_on_errors.emplace(*input_.results, *input_.errors);
  while (true) {
    const Took took = takeBatch(rs);
    if (took == Took::kStop) break;
    if (took == Took::kNothing) continue;
    if (station_->In().SendBatch(rs.lines, token_) != sync::ChanStatus::kOk) break;
    if (settings_.on_parse_time) settings_.on_parse_time(std::chrono::steady_clock::now() - rs.start);
  }
  logReadExit();
}

void Runner::readAndHandle() {
  NameThread("middleware");
  ReadSide rs;
  MidSide ms;
  initReadSide(rs);
  initMidSide(ms);
  ms.reads_source = true;
  // The source's errors wake the wait for lines and the wait for room in a
  // full send queue: reported while idle or held up, without polling.
  std::optional<sync::SideWakesMain<offset::Result, Error, source::Input>> wake_on_errors;
  if (input_.errors) {
    std::vector<sync::Chan<source::Input>*> sends;
    for (auto& c : dataChans_) sends.push_back(c.get());
    wake_on_errors.emplace(*input_.results, *input_.errors, std::move(sends));
  }
  while (true) {
    const Took took = takeBatch(rs);
    if (took == Took::kStop) break;
    if (took == Took::kNothing) continue;
    // No queue lies between: the lines are with the middlewares once made.
    if (settings_.on_parse_time) settings_.on_parse_time(std::chrono::steady_clock::now() - rs.start);
    if (!handleBatch(ms, rs.lines)) break;
  }
  logReadExit();
}

int64_t Runner::checkAndReturnDataChanelIdx(int64_t idx) {
  if (idx >= 0 && static_cast<size_t>(idx) < dataChans_.size()) return idx;
  log::Infof("dataChanel idx is invalid，use: {}", idx);
  return RandomIndex(std::max<size_t>(dataChans_.size(), 1));
}

void Runner::runReadFromStation() {
  NameThread("middleware");
  MidSide ms;
  initMidSide(ms);
  std::vector<source::Input> lines;
  lines.reserve(settings_.hand_over);
  while (true) {
    lines.clear();
    if (station_->Out().RecvBatch(lines, settings_.hand_over, token_) != sync::ChanStatus::kOk) break;
    if (!handleBatch(ms, lines)) break;
  }
}

bool Runner::handleBatch(MidSide& ms, std::vector<source::Input>& lines) {
  auto close_split = [&] {
    for (size_t i = 0; i < sendConcurrentNum_; ++i) {
      if (ms.open_piece[i] != kNoPiece) ms.per_sender[i][ms.open_piece[i]].SetLast();
      ms.open_piece[i] = kNoPiece;
    }
    ms.split_open = false;
  };
  ms.rejected.clear();
  for (auto& line : lines) {
    if (limit_ && !ratelimit_->Take(token_)) break;
    const bool last = line.Last();
    Status s = midWrapper_->Handle(line);
    if (!s) {
      // Text that is not valid UTF-8 goes on with U+FFFD in place of each bad sequence.
      if (auto fixed = utf8_->Repair(line.GetContent(), line.OriginData())) {
        line.FillContent(std::move(*fixed));
        s = midWrapper_->Handle(line);
      }
    }
    if (!s) {
      const offset::Result& r = line.OriginData();
      const std::string_view raw = r.Content.view();
      // Formatted only for an alert that goes out: a flood of rejected lines
      // costs a counter each, not a copy of the line.
      eventbus::PublishAlertWith(cfg_->app_id, "rejected line",
                                 [&] { return fmt::format("数据格式解析失败，原始数据[{}]", alert::Shorten(raw)); });
      log::Errorf("process data failed, range[{}-{}] rawdata[{}], err: {}", r.Offset, r.Offset + r.Size, raw,
                  s.error());
      if (ms.file_source) {
        offset::Offset o;
        o.Start = r.Offset;
        o.End = r.Offset + r.Size;
        o.Name = r.Index;
        o.Invalid = true;
        ms.rejected.push_back(std::move(o));
      } else if (ms.kafka_source) {
        ms.rejected.push_back(r.GetOffset());
      }
      if (last && ms.split_open) close_split();
      continue;
    }
    const auto idx = static_cast<size_t>(checkAndReturnDataChanelIdx(line.GetOutIndex()));
    if (!last) {
      ms.split_open = true;
      ms.open_piece[idx] = ms.per_sender[idx].size();
    } else if (ms.split_open) {
      ms.open_piece[idx] = kNoPiece;  // this piece is marked already
      close_split();
    }
    ms.per_sender[idx].push_back(std::move(line));
  }
  if (!ms.rejected.empty()) {
    ledger_.Settle(ms.rejected);
    if (ms.file_source) {
      offsets()->UpdateOffsetRecords(ms.rejected);
    } else {
      reportDropped(ms.rejected);
    }
  }
  if (ms.split_open) return true;
  for (size_t i = 0; i < sendConcurrentNum_; ++i) {
    auto& v = ms.per_sender[i];
    if (v.empty()) continue;
    chanSize_[i].fetch_add(static_cast<int64_t>(v.size()));
    while (true) {
      size_t sent = 0;
      const auto st = dataChans_[i]->SendBatch(v, token_, &sent);
      if (st == sync::ChanStatus::kTimeout) {
        // Woken by the source's errors while the queue is full.
        if (ms.reads_source) drainReadErrors();
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(sent));
        continue;
      }
      if (sent < v.size()) chanSize_[i].fetch_sub(static_cast<int64_t>(v.size() - sent));
      v.clear();
      if (st != sync::ChanStatus::kOk) return false;
      break;
    }
  }
  return true;
}

bool Runner::isExecSend(const output::Output& o, output::Clock::time_point now) const {
  if (!o.CompleteLine()) return false;
  if (o.BufferSize() > cfg_->max_batch_size) return true;
  if (o.BufferLines() >= cfg_->batch) return true;
  return now - o.LastSendTime() >= cfg_->max_batch_interval;
}

void Runner::send(output::Output& o, const std::string& status_name) {
  const auto start = output::Clock::now();
  const int64_t size = o.BufferSize();
  Status s = o.Send(token_);
  bool delivered = s.ok();
  if (!s) {
    delivered = s.error().Is(ErrorKind::kRefusedAppId);
    const std::string text = fmt::format("runner[{}] send data error: {}", cfg_->app_id, s.error());
    alert("send error", text);
    log::Errorf("{}", text);
  }
  runtime::PublishSenderStatus(runtime::NewOutputStatus(status_name, size, delivered), token_);
  if (delivered) {
    // A split line's range only goes on with the last of its pieces.
    std::vector<offset::Offset> records = o.TakeRecords();
    ledger_.Settle(records);
    if (auto map = offsets()) {
      map->UpdateOffsetRecords(records);
    } else if (auto kafka = kafkaMeta()) {
      // With auto_commit the client commits on its own; the records still
      // count as delivered for the revocation drain.
      if (auto c = kafka->Done(records, !cfg_->auto_commit); !c) log::Errorf("Commit offset error:{}", c.error());
    }
  }
  if (settings_.on_send_delay) settings_.on_send_delay(output::Clock::now() - start);
}

// A failure escaping one delivery ends that batch, not the sender: its lines
// may or may not have reached the receiver, so its ranges are never handed
// back (the lines are read again after a restart) and the sender goes on
// with the next batch. Otherwise its queue would fill and stall the runner.
void Runner::sendOrDrop(output::Output& o, const std::string& status_name) {
  std::string failure;
  try {
    send(o, status_name);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  alert("sender failure", failure);
  log::Infof("panic stacktrace: {}", failure);
  log::Infof("panic recover: {}", failure);
  const auto dropped = o.TakeRecords();
  log::Errorf("runner {} {}: batch of {} lines dropped after a failure, read again after a restart: {}",
              cfg_->app_id, o.Name(), dropped.size(), failure);
}

size_t Runner::linesToWakeFor(const output::Output& o, output::Clock::time_point now,
                              output::Clock::time_point& until) const {
  const auto due = o.LastSendTime() + cfg_->max_batch_interval;
  if (now >= due) return 1;
  if (due < until) until = due;
  int64_t need = cfg_->batch - o.BufferLines();
  if (const int64_t n = o.BufferLines(); n > 0) {
    const int64_t size = o.BufferSize();
    const int64_t avg = std::max<int64_t>(size / n, 1);
    need = std::min(need, (cfg_->max_batch_size - size) / avg + 1);
  }
  // The queue cannot hold more (the wait ends when it is full anyway).
  return static_cast<size_t>(std::clamp<int64_t>(need, 1, std::max<int64_t>(cfg_->capacity, 1)));
}

void Runner::listens(size_t i) {
  NameThread("sender" + std::to_string(i));
  const std::string status_name = name_ + "_sender_" + std::to_string(i);
  output::Output& o = *senders_[i];
  auto& chan = *dataChans_[i];
  std::vector<source::Input> lines;
  lines.reserve(settings_.hand_over);
  auto next_tick = std::chrono::steady_clock::now() + settings_.sender_tick;
  try {
    while (true) {
      lines.clear();
      // Lines that cannot fill the request yet are only buffered: the sender
      // sleeps until enough are queued to fill it, the tick, or the end of
      // the batch interval (from then on any line goes out at once).
      auto until = next_tick;
      const size_t need = linesToWakeFor(o, output::Clock::now(), until);
      const auto st = chan.RecvBatch(lines, std::max(settings_.hand_over, need), token_, until, need);
      if (st == sync::ChanStatus::kCancelled || st == sync::ChanStatus::kClosed) break;
      // One clock read per received batch: its lines arrived together.
      auto batch_time = output::Clock::now();
      // Woken by the end of the interval: these lines came before it, and
      // are buffered as they would have been on arrival.
      if (until != next_tick && batch_time >= until) batch_time = until - output::Clock::duration(1);
      for (const auto& line : lines) {
        o.FillData(line);
        if (isExecSend(o, batch_time)) {
          sendOrDrop(o, status_name);
          batch_time = output::Clock::now();
          o.UpdateSendTime(batch_time);
        }
        if (token_.Cancelled()) break;
      }
      if (token_.Cancelled()) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_tick) {
        next_tick += settings_.sender_tick;
        if (next_tick <= now) next_tick = now + settings_.sender_tick;
        if (const int64_t n = o.SendLines(); n > 0) {
          chanSize_[i].fetch_sub(n);
          o.UpdateSend(0);
        }
        if (o.BufferSize() > 0 && isExecSend(o, now)) {
          sendOrDrop(o, status_name);
          o.UpdateSendTime(output::Clock::now());
        }
      }
    }
  } catch (const std::exception& e) {
    alert("sender failure", e.what());
    log::Infof("panic stacktrace: {}", e.what());
    log::Infof("panic recover: {}", e.what());
  } catch (...) {
    alert("sender failure", "unknown failure");
    log::Infof("panic stacktrace: {}", "unknown failure");
  }
  log::Infof("runner {} listen process exits", cfg_->app_id);
}

void Runner::offsetCommitListen() {
  NameThread("revocations");
  auto& trigger = input_.revocations->GetTriggerChan();
  while (true) {
    input::kafka::Token t;
    if (trigger.Recv(t, token_) != sync::ChanStatus::kOk) return;
    checkDataChanSize(token_);
    if (token_.Cancelled()) return;
    input_.revocations->InActive();
  }
}

void Runner::checkDataChanSize(const sync::CancelToken& token) {
  auto start = std::chrono::steady_clock::now();
  // Records still in the input queue, the reader or the station are in no
  // send queue's count; for Kafka they would be delivered after the
  // partition moved on.
  const auto kafka = kafkaMeta();
  while (!token.Cancelled()) {
    bool busy = kafka && kafka->Outstanding() > 0;
    for (size_t i = 0; i < sendConcurrentNum_; ++i) {
      const int64_t n = chanSize_[i].load();
      if (n == 0) continue;
      busy = true;
      if (std::chrono::steady_clock::now() - start > settings_.drain_log_every) {
        log::Infof("stopping, chan[{}] not empty {}", i, n);
        start = std::chrono::steady_clock::now();
      }
    }
    if (!busy) return;
    token.SleepFor(settings_.drain_poll);
  }
}

void Runner::CloseInput() {
  if (closed_.exchange(true)) return;
  if (station_) station_->StopParser();
  if (inputReady_ && input_.close) {
    if (auto s = input_.close(); !s) log::Errorf("close input failed: {}", s.error());
  }
}

void Runner::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(runningMu_);
    ++running_;
  }
  threads_.emplace_back([this, fn = std::move(fn)] {
    struct Done {
      Runner& r;
      ~Done() {
        std::lock_guard lock(r.runningMu_);
        --r.running_;
        r.runningCv_.notify_all();
      }
    } done{*this};
    fn();
  });
}

bool Runner::WaitPipeline(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(runningMu_);
  return runningCv_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

void Runner::FinishOffsets() { exportToken_.Cancel(); }

void Runner::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  exportToken_.Cancel();
  if (exporter_.joinable()) exporter_.join();
}

bool Stop() {
  std::vector<Runner*> runners;
  {
    std::lock_guard lock(g_mu);
    if (g_runners.empty()) return true;
    for (auto& [name, r] : g_runners) runners.push_back(r);
  }
  // The order makes a stop repeat at most the batches whose requests were
  // aborted: the senders return first (the cancelled token aborts their
  // requests), their deliveries reach the offset trackers, then the trackers
  // write their final offset files.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds bound = runners.front()->StopBound();
  for (Runner* r : runners) bound = std::min(bound, r->StopBound());
  const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound);
  const auto pipeline_deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound * 3 / 4);
  bool clean = true;
  for (Runner* r : runners) {
    if (!r->WaitPipeline(pipeline_deadline)) {
      clean = false;
      log::Errorf("runner {} ({}): tasks still running {} after the stop began, stopping without them",
                  r->Name(), r->RunnerConfigs().app_id, log::FormatDuration(std::chrono::steady_clock::now() - start));
    }
  }
  for (Runner* r : runners) r->FinishOffsets();
  if (!offset::WaitExportersDone(deadline)) {
    clean = false;
    log::Errorf("offset export still running {} after the stop began",
                log::FormatDuration(std::chrono::steady_clock::now() - start));
  }
  for (Runner* r : runners) r->CloseInput();
  if (clean) {
    for (Runner* r : runners) r->Join();
  }
  log::Infof("stop transporter done.");
  return clean;
}

}  // namespace ferrow::runner
