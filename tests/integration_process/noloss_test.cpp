// No line is lost while the transporter is killed: 1,000,000 lines are
// shipped while the transporter is SIGKILLed three times at random moments
// and the daemon replaces it. Lines may arrive twice (batches delivered after
// the last offset export of a killed transporter); none may be missing.
//
// Slow (about a minute), so it runs only when asked for:
//   FERROW_NOLOSS=1 build/tests/integration_process/test_integration_process --gtest_filter='NoLoss.*'
// or bench/noloss.sh.

#include <signal.h>

#include <gtest/gtest.h>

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

TEST(NoLoss, MillionLinesThroughThreeKills) {
  const char* on = std::getenv("FERROW_NOLOSS");
  if (on == nullptr || std::string(on) != "1") GTEST_SKIP() << "set FERROW_NOLOSS=1 to run the no-loss test";
  constexpr int64_t kLines = 1'000'000;
  constexpr int kFiles = 4;
  constexpr int64_t kChunk = 5'000;

  Installation in;
  // The offset tracker's production timing: exports every 3 s.
  ::unsetenv("FERROW_TEST_OFFSET_EXPORT_MS");
  ::unsetenv("FERROW_TEST_OFFSET_IDLE_MS");
  in.WriteConf({{"datasource",
                 {{{"app_id", "app1"},
                   {"data_type", "qv"},
                   {"type", "file"},
                   {"traverse_dir_interval", "200ms"},
                   {"interval_seconds", 1},
                   {"send_thread_num", 3},
                   {"file_patterns", {(in.logs() / "*.log").string()}}}}}});
  const auto begin = Clock::now();
  // A tenth of the lines exists before the start; the rest is appended while
  // the service runs, round-robin over the files.
  int64_t written = 0;
  for (; written < kLines / 10; written += kChunk) {
    in.Append("f" + std::to_string((written / kChunk) % kFiles) + ".log", written, kChunk);
  }
  const auto start = in.Ferrow({"start"});
  ASSERT_EQ(start.exit_code, 0) << start.out;

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int64_t w = written; w < kLines; w += kChunk) {
      in.Append("f" + std::to_string((w / kChunk) % kFiles) + ".log", w, kChunk);
      std::this_thread::sleep_for(20ms);
    }
    writing = false;
  });

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pauseMs(1500, 6000);
  int kills = 0;
  std::vector<int64_t> killedAt, committedAt;
  for (; kills < 3; ++kills) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(rng)));
    const int64_t pid = in.Number("transporter.pid");
    if (!Alive(pid)) break;
    killedAt.push_back(in.Accepted());
    committedAt.push_back(CommittedLines(in));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Wait for the replacement before the next kill.
    if (!WaitFor([&] {
          const int64_t now = in.Number("transporter.pid");
          return now != pid && Alive(now);
        }, 60s)) {
      break;
    }
  }
  writer.join();
  EXPECT_EQ(kills, 3) << in.Log("daemon");

  // Accepted counts duplicates too: wait until the receiver got at least as
  // many lines and then nothing more for 5 s (the service is idle).
  int64_t accepted = 0, last = -1;
  auto quietSince = Clock::now();
  const bool all = WaitFor([&] {
    accepted = in.Accepted();
    if (accepted != last) {
      last = accepted;
      quietSince = Clock::now();
    }
    return accepted >= kLines && Clock::now() - quietSince > 5s;
  }, 150s);
  const auto shipped = Clock::now() - begin;
  const auto counts = in.SeqCounts(kLines);
  int64_t missing = 0, duplicates = 0;
  for (int c : counts) {
    missing += c == 0;
    if (c > 1) duplicates += c - 1;
  }
  std::cout << "no-loss: lines " << kLines << ", kills " << kills << ", accepted " << in.Accepted() << ", missing "
            << missing << ", duplicates " << duplicates << ", seconds "
            << std::chrono::duration<double>(shipped).count() << "\n";
  for (size_t i = 0; i < killedAt.size(); ++i) {
    std::cout << "  kill " << i + 1 << ": " << killedAt[i] << " lines accepted, " << committedAt[i]
              << " lines recorded in the offset file\n";
  }
  EXPECT_TRUE(all) << "accepted " << accepted;
  EXPECT_EQ(missing, 0);

  // FERROW_NOLOSS_KEEP=<dir>: keep the service's logs for a closer look.
  if (const char* keep = std::getenv("FERROW_NOLOSS_KEEP"); keep != nullptr && *keep != '\0') {
    std::filesystem::copy(in.bin() / "log", keep,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  const auto stop = in.Ferrow({"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out;
  ::setenv("FERROW_TEST_OFFSET_EXPORT_MS", "300", 1);
  ::setenv("FERROW_TEST_OFFSET_IDLE_MS", "500", 1);
}

}  // namespace
}  // namespace ferrow::integration_process
