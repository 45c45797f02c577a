// No line is lost when the transporter is killed or stopped, and few are
// sent twice: what was delivered is journaled at every hand-over, so a
// SIGKILL repeats at most the batches in flight (send_thread_num x batch
// lines per kill); an orderly stop (SIGTERM) waits for the answers in flight,
// records them and repeats nothing; against a receiver that does not answer
// it ends within its bound and repeats at most the aborted batches.
//
// Slow (minutes), so it runs only when asked for:
//   FERROW_NOLOSS=1 build/tests/integration_process/test_integration_process --gtest_filter='NoLoss.*'
// or bench/noloss.sh.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "service.h"

namespace ferrow::integration_process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Alive(int64_t pid) { return pid > 1 && ctrl::testing::Alive(static_cast<pid_t>(pid)); }

// Lines below the committed offsets of offset.json (every line of the test
// files has the same length... almost: counted by reading the files).
int64_t CommittedLines(const Installation& in) {
  const auto text = ferrow::testing::TempDir::Read(in.runtime() / "meta/app1/offset.json");
  const auto first = text.substr(0, text.find('\n'));
  const auto j = nlohmann::json::parse(first, nullptr, false);
  if (!j.is_object()) return 0;
  int64_t lines = 0;
  for (const auto& [key, w] : j.items()) {
    const int64_t latest = w.value("Latest", int64_t{0});
    std::ifstream f(key);
    std::string line;
    int64_t at = 0;
    while (at < latest && std::getline(f, line)) {
      at += static_cast<int64_t>(line.size()) + 1;
      ++lines;
    }
  }
  return lines;
}

constexpr int kSenders = 3;
constexpr int kBatch = 500;
constexpr auto kStopBound = 10s;  // runner::Settings::stop_bound

bool RunsNoLoss() {
  const char* on = std::getenv("FERROW_NOLOSS");
  return on != nullptr && std::string(on) == "1";
}

// One file source over logs/*.log with the offset tracker's production
// timing (exports every 3 s).
void Configure(Installation& in) {
  ::unsetenv("FERROW_TEST_OFFSET_EXPORT_MS");
  ::unsetenv("FERROW_TEST_OFFSET_IDLE_MS");
  in.WriteConf({{"datasource",
                 {{{"app_id", "app1"},
                   {"data_type", "qv"},
                   {"type", "file"},
                   {"traverse_dir_interval", "200ms"},
                   {"interval_seconds", 1},
                   {"batch", kBatch},
                   {"send_thread_num", kSenders},
                   {"file_patterns", {(in.logs() / "*.log").string()}}}}}});
}

void Restore() {
  ::setenv("FERROW_TEST_OFFSET_EXPORT_MS", "300", 1);
  ::setenv("FERROW_TEST_OFFSET_IDLE_MS", "500", 1);
}

// Appends [from, to) round-robin over four files in chunks, `pause` apart.
std::thread Writer(const Installation& in, int64_t from, int64_t to, std::chrono::milliseconds pause) {
  return std::thread([&in, from, to, pause] {
    constexpr int64_t kChunk = 5'000;
    for (int64_t w = from; w < to; w += kChunk) {
      in.Append("f" + std::to_string((w / kChunk) % 4) + ".log", w, std::min(kChunk, to - w));
      std::this_thread::sleep_for(pause);
    }
  });
}

// Waits until the receiver holds at least `total` lines and then nothing
// more arrives for `quiet`.
bool WaitAllAccepted(Installation& in, int64_t total, std::chrono::seconds quiet = 5s) {
  int64_t last = -1;
  auto since = Clock::now();
  return WaitFor([&] {
    const int64_t accepted = in.Accepted();
    if (accepted != last) {
      last = accepted;
      since = Clock::now();
    }
    return accepted >= total && Clock::now() - since > quiet;
  }, 180s);
}

struct Figures {
  int64_t missing = 0;
  int64_t duplicates = 0;
};

Figures Count(const Installation& in, int64_t total) {
  Figures f;
  for (int c : in.SeqCounts(total)) {
    f.missing += c == 0;
    if (c > 1) f.duplicates += c - 1;
  }
  return f;
}

// Signals the transporter and waits for the daemon's replacement; returns
// how long the signalled one took to end (a negative duration: it did not
// end or was not replaced within a minute).
std::chrono::milliseconds SignalTransporter(const Installation& in, int signo) {
  const int64_t pid = in.Number("transporter.pid");
  if (!Alive(pid)) return -1ms;
  const auto t0 = Clock::now();
  ::kill(static_cast<pid_t>(pid), signo);
  if (!WaitFor([&] { return !Alive(pid); }, 60s)) return -1ms;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  if (!WaitFor([&] {
        const int64_t now = in.Number("transporter.pid");
        return now != pid && Alive(now);
      }, 60s)) {
    return -1ms;
  }
  return took;
}

TEST(NoLoss, MillionLinesThroughThreeKills) {
  if (!RunsNoLoss()) GTEST_SKIP() << "set FERROW_NOLOSS=1 to run the no-loss test";
  constexpr int64_t kLines = 1'000'000;
  Installation in;
  Configure(in);
  const auto begin = Clock::now();
  // A tenth of the lines exists before the start; the rest is appended while
  // the service runs.
  Writer(in, 0, kLines / 10, 0ms).join();
  const auto start = in.Ferrow({"start"});
  ASSERT_EQ(start.exit_code, 0) << start.out;
  std::thread writer = Writer(in, kLines / 10, kLines, 20ms);

  // Each kill lands while lines flow: at a random count of accepted lines
  // between a tenth and nine tenths of the total, not after a fixed pause
  // (the service may ship the million before a pause ends).
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> at(kLines / 10, kLines * 9 / 10);
  std::vector<int64_t> targets{at(rng), at(rng), at(rng)};
  std::sort(targets.begin(), targets.end());
  int kills = 0;
  std::vector<int64_t> killedAt, committedAt;
  for (; kills < 3; ++kills) {
    const int64_t target = std::max(targets[static_cast<size_t>(kills)], (killedAt.empty() ? 0 : killedAt.back()) + 1);
    WaitFor([&] { return in.Accepted() >= target; }, 60s);
    killedAt.push_back(in.Accepted());
    committedAt.push_back(CommittedLines(in));
    if (SignalTransporter(in, SIGKILL) < 0ms) break;
  }
  writer.join();
  EXPECT_EQ(kills, 3) << in.Log("daemon");

  const bool all = WaitAllAccepted(in, kLines);
  const auto shipped = Clock::now() - begin;
  const Figures f = Count(in, kLines);
  const int64_t bound = static_cast<int64_t>(kills) * kSenders * kBatch;
  std::cout << "no-loss: lines " << kLines << ", kills " << kills << ", accepted " << in.Accepted() << ", missing "
            << f.missing << ", duplicates " << f.duplicates << " (bound: kills x send_thread_num x batch = " << bound
            << "), seconds " << std::chrono::duration<double>(shipped).count() << "\n";
  for (size_t i = 0; i < killedAt.size(); ++i) {
    std::cout << "  kill " << i + 1 << ": " << killedAt[i] << " lines accepted, " << committedAt[i]
              << " lines recorded in the offset file\n";
  }
  EXPECT_TRUE(all) << "accepted " << in.Accepted();
  EXPECT_EQ(f.missing, 0);
  EXPECT_LE(f.duplicates, bound);

  // FERROW_NOLOSS_KEEP=<dir>: keep the service's logs for a closer look.
  if (const char* keep = std::getenv("FERROW_NOLOSS_KEEP"); keep != nullptr && *keep != '\0') {
    std::filesystem::copy(in.bin() / "log", keep,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  const auto stop = in.Ferrow({"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out;
  Restore();
}

// SIGTERM while lines flow, twice, with a healthy receiver: every stop ends
// within its bound and the replacement repeats nothing.
TEST(NoLoss, OrderlyStopsRepeatNothing) {
  if (!RunsNoLoss()) GTEST_SKIP() << "set FERROW_NOLOSS=1 to run the no-loss test";
  constexpr int64_t kLines = 300'000;
  Installation in;
  Configure(in);
  const auto start = in.Ferrow({"start"});
  ASSERT_EQ(start.exit_code, 0) << start.out;
  std::thread writer = Writer(in, 0, kLines, 20ms);
  std::vector<std::chrono::milliseconds> stops;
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(2s);
    stops.push_back(SignalTransporter(in, SIGTERM));
  }
  writer.join();
  const bool all = WaitAllAccepted(in, kLines);
  const Figures f = Count(in, kLines);
  std::cout << "no-loss, SIGTERM: lines " << kLines << ", missing " << f.missing << ", duplicates " << f.duplicates
            << ", stops took";
  for (auto d : stops) std::cout << " " << d.count() << " ms";
  std::cout << "\n";
  EXPECT_TRUE(all) << "accepted " << in.Accepted();
  EXPECT_EQ(f.missing, 0);
  EXPECT_EQ(f.duplicates, 0);
  for (auto d : stops) {
    EXPECT_GE(d, 0ms) << in.Log("daemon");
    EXPECT_LT(d, kStopBound);
  }
  in.Ferrow({"stop"});
  Restore();
}

// A receiver that delays every answer by 30 s: SIGTERM ends the transporter
// within its bound (the requests in flight are aborted), and the replacement,
// with the receiver healthy again, repeats at most the aborted batches.
TEST(NoLoss, StopAgainstASilentReceiverIsBounded) {
  if (!RunsNoLoss()) GTEST_SKIP() << "set FERROW_NOLOSS=1 to run the no-loss test";
  constexpr int64_t kLines = 20'000;
  Installation in;
  Configure(in);
  Writer(in, 0, kLines, 0ms).join();
  in.receiver().SetFault({{"kind", "delay"}, {"delay_ms", 30000}});
  const auto start = in.Ferrow({"start"});
  ASSERT_EQ(start.exit_code, 0) << start.out;
  ASSERT_TRUE(WaitFor([&] { return in.receiver().Stats().value("data_requests", 0) >= kSenders; }, 60s));
  const auto stopped = Clock::now();
  const auto took = SignalTransporter(in, SIGTERM);
  in.receiver().SetFault({{"kind", "none"}});
  // The delayed answers of the aborted requests come 30 s after them: wait
  // for them too, so that they are counted.
  const bool all = WaitAllAccepted(in, kLines);
  std::this_thread::sleep_until(stopped + 35s);
  const Figures f = Count(in, kLines);
  std::cout << "no-loss, SIGTERM against a silent receiver: lines " << kLines << ", stop took " << took.count()
            << " ms, missing " << f.missing << ", duplicates " << f.duplicates
            << " (bound: send_thread_num x batch = " << kSenders * kBatch << ")\n";
  EXPECT_GE(took, 0ms) << in.Log("transporter");
  EXPECT_LT(took, kStopBound);
  EXPECT_TRUE(all) << "accepted " << in.Accepted();
  EXPECT_EQ(f.missing, 0);
  EXPECT_LE(f.duplicates, kSenders * kBatch);
  in.Ferrow({"stop"});
  Restore();
}

}  // namespace
}  // namespace ferrow::integration_process
