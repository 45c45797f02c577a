/*
 * Drives a Station with parser plugins that run inside the test, once without a parser, and checks
 * RateLimiter against made-up times. A line enters through Add or the In() queue, is packed into a
 * batch of name-and-text entries, goes through the plugin's Run, and leaves through Out() as one
 * or more pieces that keep the line's origin. Some tests call Add and Send themselves, so no task
 * runs beside them; others start Run or Send on a thread, which they end by cancelling the token
 * before joining. The plugin comes from a registered factory, which must be in place when
 * NewStation is called and is taken away afterwards.
 */
#include "runner/station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "configurations/records.h"
#include "runner/rate_limiter.h"

using namespace std::chrono_literals;

namespace ferrow::runner {
namespace {

// An in-process parser: answers from a script, or fails.
class ScriptedParser : public plugin::Plugin {
 public:
  // Kept apart from the parser because the station owns the plugin; the test holds its own
  // reference to write the script and read what arrived.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> batches;  // what Run was given
    // One answer is used up per call, front first; an error entry makes that call fail.
    // always_fail wins over this queue.
    std::deque<Result<std::string>> answers;  // empty: echo the batch
    // Atomic because a test polls it without the mutex while Send runs on another thread.
    std::atomic<int> calls{0};
    bool always_fail = false;
  };
  explicit ScriptedParser(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Result<Bytes> Run(std::string_view batch, const sync::CancelToken&) override {
    s_->calls++;
    std::lock_guard lock(s_->mu);
    s_->batches.emplace_back(batch);
    if (s_->always_fail) return Error{"plugin down"};
    if (s_->answers.empty()) return Bytes::Copy(batch);
    auto a = std::move(s_->answers.front());
    s_->answers.pop_front();
    if (!a) return a.error();
    return Bytes::Copy(*a);
  }
  Status Start() override { return OkStatus(); }
  void Stop() override {}
  std::string_view GetSeparator() const override { return "::"; }
  std::string_view GetIndexSeparator() const override { return "|qv|"; }
  // Divides the pieces of one line's answer, whereas "::" divides the answers of different lines:
  // "x\x01y::z" answers two lines, the first with two pieces.
  std::string_view GetBatchSeparator() const override { return "\x01"; }

 private:
  std::shared_ptr<Shared> s_;
};

// The size is the text's length, so the line covers the bytes from `at` up to `at` plus that
// length: "bbb" at 2 ends at 5. No newline is added; a test that wants one writes it in the text.
source::Input Line(const std::string& path, const std::string& text, int64_t at) {
  offset::Result r;
  r.Content = Bytes::Copy(text);
  r.Index = offset::MakeIndexKey(path);
  r.Offset = at;
  r.Size = static_cast<int64_t>(text.size());
  return source::Input(std::move(r));
}

// The limits are set so high that no flush rule fires by itself in a short test; a test of a rule
// lowers just the limit it needs.
configurations::DataSourceConfig Config(bool with_parser) {
  configurations::DataSourceConfig ds;
  ds.capacity = 16;
  ds.batch = 1000;
  ds.max_batch_size = 1 << 20;
  ds.max_batch_interval = 1h;
  if (with_parser) ds.parser = configurations::ParserConfig{};
  return ds;
}

// The callbacks capture the rig's address, so a rig must stay where it was built. The station is
// declared last and so destroyed first, while the vectors its callbacks write to still exist.
struct StationRig {
  std::shared_ptr<ScriptedParser::Shared> shared = std::make_shared<ScriptedParser::Shared>();
  std::vector<offset::Offset> dropped;
  std::vector<std::string> alerts;
  std::unique_ptr<Station> station;

  explicit StationRig(configurations::DataSourceConfig ds = Config(true)) {
    auto sh = shared;
    RegisterParserFactory([sh](const configurations::DataSourceConfig&) -> std::unique_ptr<plugin::Plugin> {
      return std::make_unique<ScriptedParser>(sh);
    });
    StationSettings s;
    // Keeps the test that waits for more than 2000 retries down to seconds.
    s.retry_interval = 1ms;
    s.dropped = [this](std::span<const offset::Offset> r) { dropped.insert(dropped.end(), r.begin(), r.end()); };
    s.alert = [this](std::string t) { alerts.push_back(std::move(t)); };
    auto st = Station::NewStation(ds, s);
    EXPECT_TRUE(st.ok());
    station = std::move(*st);
    // The station has its plugin by now; clearing the factory keeps this script out of stations
    // built later.
    RegisterParserFactory(nullptr);
  }

  // Meant to be called after Send has returned: it waits about 1 ms at most and gives back an
  // empty vector if nothing was queued.
  std::vector<source::Input> Drain() {
    std::vector<source::Input> out;
    sync::CancelToken t;
    station->Out().RecvBatch(out, 1000, t, std::chrono::steady_clock::now() + 1ms);
    return out;
  }
};

TEST(Station, WithoutParserPassesLinesOnUnchangedAndComplete) {
  auto st = Station::NewStation(Config(false));
  ASSERT_TRUE(st.ok());
  Station& s = **st;
  EXPECT_EQ(s.In().capacity(), 16u);
  EXPECT_EQ(s.Out().capacity(), 32u);
  sync::CancelToken token;
  std::thread t([&] { s.Run(token); });
  ASSERT_EQ(s.In().Send(Line("/d/a.log", "{\"a\":1}\n", 0), token), sync::ChanStatus::kOk);
  source::Input got;
  ASSERT_EQ(s.Out().Recv(got, token), sync::ChanStatus::kOk);
  EXPECT_EQ(got.content(), "{\"a\":1}\n");
  EXPECT_TRUE(got.Last());
  // Without a parser the text is handed on by sharing the chunk it was read into, not by copying
  // it.
  EXPECT_TRUE(got.GetContent().SharesChunkWith(got.OriginData().Content));
  token.Cancel();
  t.join();
}

// A plugin that cannot start fails the station (and so the runner's start);
// a host without a plugin factory is such a failure too.
TEST(Station, PluginStartFailureFailsTheStation) {
  struct Broken : ScriptedParser {
    using ScriptedParser::ScriptedParser;
    Status Start() override { return Error{"timeout while waiting for plugin to start"}; }
  };
  auto shared = std::make_shared<ScriptedParser::Shared>();
  RegisterParserFactory([shared](const configurations::DataSourceConfig&) -> std::unique_ptr<plugin::Plugin> {
    return std::make_unique<Broken>(shared);
  });
  auto st = Station::NewStation(Config(true));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "plugin [parser] start failed: timeout while waiting for plugin to start");
  // With no factory the failure carries the same prefix, so a caller sees both cases as a failed
  // plugin start.
  RegisterParserFactory(nullptr);
  st = Station::NewStation(Config(true));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "plugin [parser] start failed: no parser plugin host is available");
}

TEST(Station, PacksLinesWithLowerCasedFileNames) {
  StationRig rig;
  rig.station->Add(Line("/data/App.log", "a", 0));
  rig.station->Add(Line("/data/App.log", "b", 1));
  // The directory is dropped and just the file name is lower-cased; the line's text stays as it
  // was.
  EXPECT_EQ(rig.station->Packed(), "app.log|qv|a::app.log|qv|b");
}

TEST(Station, SplitsTheAnswerIntoLinesKeepingTheOrigins) {
  StationRig rig;
  // The hex escape ends at 'y' because that is no hex digit; a piece starting with 0-9 or a-f
  // would be swallowed by the escape.
  rig.shared->answers.push_back(std::string("x\x01y::z"));
  rig.station->Add(Line("/d/a.log", "first", 0));
  rig.station->Add(Line("/d/a.log", "second", 5));
  sync::CancelToken token;
  rig.station->Send(token);
  auto out = rig.Drain();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].content(), "x");
  // Both pieces of the first line carry its origin, so the flag on the final one tells when the
  // line is complete.
  EXPECT_FALSE(out[0].Last());
  EXPECT_EQ(out[1].content(), "y");
  EXPECT_TRUE(out[1].Last());
  EXPECT_EQ(out[2].content(), "z");
  EXPECT_TRUE(out[2].Last());
  EXPECT_EQ(out[0].OriginData().Offset, 0);
  EXPECT_EQ(out[1].OriginData().Offset, 0);
  // "first" is five bytes long, hence the second line's offset of 5.
  EXPECT_EQ(out[2].OriginData().Offset, 5);
  EXPECT_EQ(rig.station->Length(), 0u);
  EXPECT_TRUE(rig.station->Packed().empty());
}

TEST(Station, AnswerOfTheWrongLengthDropsTheBatchAndReportsItsRanges) {
  StationRig rig;
  // Three answers for two lines cannot be paired up, so no piece is passed on and both ranges, 0
  // to 2 and 2 to 5, go to the dropped callback.
  rig.shared->answers.push_back(std::string("1::2::3"));
  rig.station->Add(Line("/d/a.log", "aa", 0));
  rig.station->Add(Line("/d/a.log", "bbb", 2));
  sync::CancelToken token;
  rig.station->Send(token);
  EXPECT_TRUE(rig.Drain().empty());
  ASSERT_EQ(rig.dropped.size(), 2u);
  EXPECT_EQ(rig.dropped[1].Start, 2);
  EXPECT_EQ(rig.dropped[1].End, 5);
}

TEST(Station, FailingParserRetriesWithAlertsOrPassesEntriesOnWhenSkipping) {
  {
    SCOPED_TRACE("retrying until cancelled");
    StationRig rig;
    rig.shared->always_fail = true;
    rig.station->Add(Line("/d/a.log", "a", 0));
    sync::CancelToken token;
    // Send does not return while the parser fails and the token is live, so it needs a thread of
    // its own.
    std::thread t([&] { rig.station->Send(token); });
    while (rig.shared->calls.load() < 2100) std::this_thread::yield();
    token.Cancel();
    t.join();
    // Alerts come at the first failure and then at each thousandth retry, so 2100 calls are enough
    // for three. Reading the vector needs no lock after the join.
    ASSERT_GE(rig.alerts.size(), 3u);
    EXPECT_EQ(rig.alerts[0], "Parser has retry 0 times");
    EXPECT_EQ(rig.alerts[1], "Parser has retry 1000 times");
    EXPECT_EQ(rig.alerts[2], "Parser has retry 2000 times");
    EXPECT_EQ(rig.station->Length(), 0u);
  }
  {
    SCOPED_TRACE("skip_parser_error");
    auto ds = Config(true);
    ds.skip_parser_error = true;
    StationRig rig(ds);
    rig.shared->always_fail = true;
    rig.station->Add(Line("/d/A.log", "a", 0));
    rig.station->Add(Line("/d/A.log", "b", 1));
    sync::CancelToken token;
    rig.station->Send(token);
    auto out = rig.Drain();
    ASSERT_EQ(out.size(), 2u);
    // A skipped batch leaves in packed form, with the lower-cased name and the index separator
    // still in front of the text.
    EXPECT_EQ(out[0].content(), "a.log|qv|a");
    EXPECT_EQ(out[1].content(), "a.log|qv|b");
    EXPECT_EQ(rig.shared->calls.load(), 1);
  }
}

TEST(Station, FlushRuleOfTheParserBatch) {
  auto ds = Config(true);
  ds.batch = 2;
  ds.max_batch_size = 20;
  StationRig rig(ds);
  EXPECT_FALSE(rig.station->isNeedSend());
  rig.station->Add(Line("/d/a.log", "0123456789", 0));  // "a.log|qv|0123456789" is 19 bytes
  EXPECT_FALSE(rig.station->isNeedSend());
  rig.station->Add(Line("/d/a.log", "x", 10));
  EXPECT_TRUE(rig.station->isNeedSend());  // batch reached

  // The line limit stays at 1000 here, so size alone can ask for a flush.
  auto big = Config(true);
  big.max_batch_size = 20;
  StationRig size_rig(big);
  size_rig.station->Add(Line("/d/a.log", "01234567890", 0));  // 20 bytes: not above the limit
  EXPECT_FALSE(size_rig.station->isNeedSend());
  // Even an empty line adds "::a.log|qv|", 11 bytes, which takes the packed text from 20 to 31.
  size_rig.station->Add(Line("/d/a.log", "", 11));
  EXPECT_TRUE(size_rig.station->isNeedSend());
}

// The station task packs the next batches while the parser works on one,
// yet batches are exchanged one at a time and their lines leave in order,
// also when a call has to be retried; a call in flight does not hold up the
// shutdown.
TEST(Station, RunExchangesBatchesInOrderWhilePackingTheNext) {
  // Strips the index; '+' splits a line; the first call waits while held,
  // the second fails once.
  struct Gated : plugin::Plugin {
    std::mutex mu;
    // The _any variant can wait on a stop token, so cancelling wakes a held call without a notify.
    std::condition_variable_any cv;
    bool held = true;
    int calls = 0, in_flight = 0, most_in_flight = 0;
    Result<Bytes> Run(std::string_view batch, const sync::CancelToken& token) override {
      // Waiting on the condition variable releases this lock, so a second overlapping call could
      // get in and would show up as most_in_flight 2.
      std::unique_lock lock(mu);
      const int call = ++calls;
      most_in_flight = std::max(most_in_flight, ++in_flight);
      // Declared after the lock and so destroyed before it: the count drops on each return path
      // while the mutex is still held.
      struct Leave {
        int& n;
        ~Leave() { --n; }
      } leave{in_flight};
      // Call 7 is the first one of the shutdown phase, since the ten lines before it take six
      // calls.
      if (call == 1 || call == 7) cv.wait(lock, token.stop_token(), [&] { return !held; });
      if (token.Cancelled()) return Errorf(ErrorKind::kCancelled, "cancelled");
      if (call == 2) return Error{"once"};
      std::string out;
      for (size_t from = 0; from <= batch.size();) {
        size_t end = batch.find("::", from);
        if (end == std::string_view::npos) end = batch.size();
        std::string entry(batch.substr(from, end - from));
        entry.erase(0, entry.find("|qv|") + 4);
        std::replace(entry.begin(), entry.end(), '+', '\x01');
        out += (from > 0 ? "::" : "") + entry;
        from = end + 2;
      }
      return Bytes::Copy(out);
    }
    // The argument becomes the new state of the gate: false lets the waiting call go, true makes
    // call 7 wait.
    void Release(bool hold_again) {
      std::lock_guard lock(mu);
      held = hold_again;
      cv.notify_all();
    }
    Status Start() override { return OkStatus(); }
    void Stop() override {}
    std::string_view GetSeparator() const override { return "::"; }
    std::string_view GetIndexSeparator() const override { return "|qv|"; }
    std::string_view GetBatchSeparator() const override { return "\x01"; }
  };
  for (size_t ahead : {0u, 1u, 3u}) {
    SCOPED_TRACE("packed_ahead " + std::to_string(ahead));
    // Borrowed from the station, which owns the plugin; valid while `st` of this round lives.
    Gated* parser = nullptr;
    RegisterParserFactory([&parser](const configurations::DataSourceConfig&) -> std::unique_ptr<plugin::Plugin> {
      auto p = std::make_unique<Gated>();
      parser = p.get();
      return p;
    });
    auto ds = Config(true);
    ds.batch = 2;
    StationSettings settings;
    settings.retry_interval = 1ms;
    std::vector<std::string> alerts;
    settings.alert = [&](std::string t) { alerts.push_back(std::move(t)); };
    settings.packed_ahead = ahead;
    auto st = Station::NewStation(ds, settings);
    RegisterParserFactory(nullptr);
    ASSERT_TRUE(st.ok());
    Station& s = **st;
    sync::CancelToken token;
    std::thread run([&] { s.Run(token); });
    const std::vector<std::string> texts = {"l0", "l1", "l2", "p+q", "l4", "l5", "l6", "l7", "l8", "l9"};
    auto feed = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        ASSERT_EQ(s.In().Send(Line("/d/a.log", texts[i], static_cast<int64_t>(i * 10)), token), sync::ChanStatus::kOk);
      }
    };
    // Shared by the polling loops of this round, so a stuck station ends in a failed check instead
    // of an endless loop.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    feed(0, 2);
    while (std::chrono::steady_clock::now() < limit) {
      // Waiting for the first call makes sure l0 and l1 have left the queue, so the queue sizes
      // checked below count just l2 and "p+q".
      std::lock_guard lock(parser->mu);
      if (parser->calls == 1) break;
    }
    // While the first call is held, the second batch is packed and handed
    // over (when batches may wait), or left in the queue.
    feed(2, 4);
    while (ahead > 0 && s.In().size() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    // Nothing observable happens in this case, so the station is given time in which it could
    // wrongly take the lines.
    if (ahead == 0) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s.In().size(), ahead > 0 ? 0u : 2u);
    parser->Release(false);
    feed(4, texts.size());

    std::vector<source::Input> out;
    while (out.size() < 11 && std::chrono::steady_clock::now() < limit) {
      s.Out().RecvBatch(out, 100, token, std::chrono::steady_clock::now() + 10ms);
    }
    // Ten lines give eleven pieces because "p+q" comes back as two; "p", at index 3, is the one
    // piece that is not its line's last.
    ASSERT_EQ(out.size(), 11u);
    const std::vector<std::string> want = {"l0", "l1", "l2", "p", "q", "l4", "l5", "l6", "l7", "l8", "l9"};
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(out[i].content(), want[i]) << i;
      EXPECT_EQ(out[i].Last(), i != 3) << i;
    }
    EXPECT_EQ(out[4].OriginData().Offset, 30);
    EXPECT_EQ(alerts, std::vector<std::string>{"Parser has retry 0 times"});
    {
      std::lock_guard lock(parser->mu);
      // Five batches of two lines, plus the repeat of the second batch after its one failure.
      EXPECT_EQ(parser->calls, 6);
      EXPECT_EQ(parser->most_in_flight, 1);
    }

    // Shutdown with a call held and (when allowed) a packed batch waiting.
    parser->Release(true);
    feed(0, 4);
    std::this_thread::sleep_for(20ms);
    // The stop token ends the wait inside call 7; the gate is still closed, so the join depends on
    // this.
    token.Cancel();
    run.join();
  }
}

TEST(RateLimiter, AllowsABurstOfTenThenPaces) {
  RateLimiter rl(100, 10);  // one permit every 10 ms
  const auto now = RateLimiter::Clock::now();
  // The caller passes the time and gets back how long to wait, so the test neither sleeps nor
  // depends on machine speed.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rl.Reserve(now), RateLimiter::Clock::duration::zero()) << i;
  EXPECT_GT(rl.Reserve(now), 9ms);
  // A reservation counts even when it has to wait, so the delays add up: about 10 ms, then 20 ms.
  // The bounds sit 1 ms lower to allow for rounding.
  EXPECT_GT(rl.Reserve(now), 19ms);
  // Idle time refills at most ten permits.
  const auto later = now + 10s;
  // Ten seconds at 100 per second would earn 1000 permits, but the burst size caps them at ten, so
  // the eleventh waits again.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rl.Reserve(later), RateLimiter::Clock::duration::zero()) << i;
  EXPECT_GT(rl.Reserve(later), 0ms);
}

}  // namespace
}  // namespace ferrow::runner
