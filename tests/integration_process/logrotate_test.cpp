// Log rotation with the real logrotate: a writer appends about 3,000 events a
// second to logs/app.log while logrotate rotates it every second, and a real
// service (daemon, transporter) ships it to a ferrow-receiver. Every case
// counts what arrived, per sequence number:
//   create        0 lost, whatever the identity and whether rotated names match;
//   copytruncate  lines written between the last read and a truncation
//                 exist only in the copy; and lines written between the end of
//                 logrotate's copy and its truncation exist nowhere unless
//                 they were read in that moment. Either loss is bounded by how
//                 quickly appended lines are read (a fraction of a second per
//                 rotation), not by the pass. With rotated names matched the
//                 copy is read from where its original was read: at most 1%
//                 twice, and in practice nothing is lost (measured and printed).
// A missing line still in a matched file at the end is the transporter's loss
// and fails every case; only lines in no matched file are the bounded losses
// above.
// The cases run in parallel, about 30 s together. FERROW_LOGROTATE_KEEP=<dir>
// keeps each case's transporter log and received data there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "service.h"

namespace ferrow::integration_process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kLogrotate = "/usr/sbin/logrotate";
constexpr int kLinesPerTick = 30;           // every 10 ms: about 3,000 lines/s
constexpr auto kWriteFor = 10s;
constexpr double kLatencyBound = 0.5;       // seconds of lines a rotation may lose when copies are not read

struct Case {
  const char* name;
  bool copytruncate;
  const char* identify;
  bool rotated_matched;
};

struct Outcome {
  int64_t written = 0;
  int64_t missing = 0;
  int64_t missing_on_disk = 0;  // of those, still in a matched file: never acceptable
  int64_t repeated = 0;
  int rotations = 0;
  std::string failure;
};

// Sequence numbers of the lines in app.log, and in its rotated files too when
// they are matched.
std::set<int64_t> SeqsInFiles(const fs::path& logs, bool rotated_matched) {
  std::set<int64_t> seqs;
  for (const auto& entry : fs::directory_iterator(logs)) {
    const std::string name = entry.path().filename().string();
    if (name != "app.log" && !(rotated_matched && name.rfind("app.log", 0) == 0)) continue;
    std::ifstream file(entry.path());
    for (std::string line; std::getline(file, line);) {
      const size_t at = line.find("\"seq\":");
      if (at != std::string::npos) seqs.insert(std::stoll(line.substr(at + 6)));
    }
  }
  return seqs;
}

void RunCase(Installation& in, const Case& c, Outcome& out) {
  const fs::path log = in.logs() / "app.log";
  in.WriteConf({{"datasource",
                 {{{"app_id", "app1"},
                   {"data_type", "qv"},
                   {"type", "file"},
                   // Rotated names are found by the pass; the live name needs none.
                   {"traverse_dir_interval", c.rotated_matched ? "1s" : "30s"},
                   {"interval_seconds", 1},
                   {"send_thread_num", 3},
                   {"file_identify_type", c.identify},
                   {"file_patterns", {(in.logs() / (c.rotated_matched ? "app.log*" : "app.log")).string()}}}}}});
  const fs::path conf = in.dir() / "logrotate.conf";
  std::ofstream(conf) << log.string() << " {\n  rotate 100\n  missingok\n  nocompress\n  "
                      << (c.copytruncate ? "copytruncate" : "create") << "\n}\n";
  in.Append("app.log", 0, 100);
  int64_t seq = 100;
  // Starts one at a time: a start listens for its acknowledgement on a port
  // picked from a small fixed range.
  static std::mutex starting;
  std::unique_lock start_lock(starting);
  const auto start = in.Ferrow({"start"});
  start_lock.unlock();
  if (start.exit_code != 0) {
    out.failure = "start: " + start.out;
    return;
  }
  std::atomic<bool> writing{true};
  std::thread rotator([&] {
    while (writing) {
      std::this_thread::sleep_for(1s);
      if (!writing) break;
      const auto r = ctrl::testing::Run(kLogrotate, {"-f", "-s", (in.dir() / "logrotate.state").string(), conf.string()},
                                        in.dir(), 30s);
      if (r.exit_code == 0) ++out.rotations;
    }
  });
  // Like an application that reopens its log for every few lines, so a
  // renamed file gets lines until the new one is there. It leaves creating
  // the new file to logrotate and keeps its lines until the file is there:
  // a writer that re-creates app.log between logrotate's rename and create
  // makes logrotate rename the writer's file to app.log-<YYYYMMDDHH>.backup
  // (overwriting an earlier one of the same hour) - logrotate's loss, not
  // the transporter's, and one a loaded machine makes likely.
  const auto until = Clock::now() + kWriteFor;
  auto next = Clock::now();
  std::string buf;
  while (Clock::now() < until) {
    for (int i = 0; i < kLinesPerTick; ++i) buf += Event(seq++) + "\n";
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0) {
      (void)!::write(fd, buf.data(), buf.size());
      ::close(fd);
      buf.clear();
    }
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  writing = false;
  rotator.join();
  if (!buf.empty()) {  // the last rotation had not created the file yet
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
      (void)!::write(fd, buf.data(), buf.size());
      ::close(fd);
    }
  }
  out.written = seq;
  // Wait for everything that will come: all lines, or nothing new for 4 s.
  int64_t last = -1;
  auto quiet = Clock::now();
  WaitFor([&] {
    const int64_t now = in.Accepted();
    if (now != last) {
      last = now;
      quiet = Clock::now();
    }
    return (now >= seq && Clock::now() - quiet > 1s) || Clock::now() - quiet > 4s;
  }, 60s);
  const std::set<int64_t> on_disk = SeqsInFiles(in.logs(), c.rotated_matched);
  const std::vector<int> counts = in.SeqCounts(seq);
  for (int64_t s = 0; s < static_cast<int64_t>(counts.size()); ++s) {
    if (counts[s] == 0) {
      ++out.missing;
      out.missing_on_disk += on_disk.count(s);
    }
    if (counts[s] > 1) out.repeated += counts[s] - 1;
  }
  (void)in.Ferrow({"stop"});
}

TEST(Logrotate, NothingLostThroughCreateAndCopytruncate) {
  if (::access(kLogrotate, X_OK) != 0) GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh)";
  const Case cases[] = {
      {"create fname live name", false, "fname", false},
      {"create fname rotated matched", false, "fname", true},
      {"create inode live name", false, "inode", false},
      {"create inode rotated matched", false, "inode", true},
      {"copytruncate fname rotated matched", true, "fname", true},
      {"copytruncate inode rotated matched", true, "inode", true},
      {"copytruncate fname live name", true, "fname", false},
      {"copytruncate inode live name", true, "inode", false},
  };
  constexpr size_t n = std::size(cases);
  std::vector<std::unique_ptr<Installation>> ins;
  for (size_t i = 0; i < n; ++i) ins.push_back(std::make_unique<Installation>());
  std::vector<Outcome> outs(n);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { RunCase(*ins[i], cases[i], outs[i]); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    const Outcome& o = outs[i];
    SCOPED_TRACE(c.name);
    std::cout << "logrotate " << c.name << ": written " << o.written << ", rotations " << o.rotations << ", lost "
              << o.missing << " (in a matched file " << o.missing_on_disk << "), repeated " << o.repeated << "\n";
    ASSERT_TRUE(o.failure.empty()) << o.failure;
    EXPECT_GE(o.rotations, 5);
    EXPECT_EQ(o.missing_on_disk, 0) << "lines in a matched file never arrived";
    if (!c.copytruncate) {
      EXPECT_EQ(o.missing, 0);
    } else {
      const double per_second = kLinesPerTick * 100.0;
      EXPECT_LE(static_cast<double>(o.missing), o.rotations * per_second * kLatencyBound)
          << "the loss of a copytruncate is bounded by the reading latency";
      if (c.rotated_matched) {
        EXPECT_LE(o.repeated * 100, o.written) << "more than 1% twice";
      }
    }
    if (const char* keep = std::getenv("FERROW_LOGROTATE_KEEP"); keep != nullptr && *keep != '\0') {
      // For a closer look: the transporter's log and what the receiver got.
      const fs::path to = fs::path(keep) / std::to_string(i);
      fs::create_directories(to);
      std::ofstream(to / "transporter.log") << ins[i]->Log("transporter");
      fs::copy(ins[i]->receiver().DataDir(), to / "data", fs::copy_options::recursive);
      fs::copy(ins[i]->logs(), to / "logs", fs::copy_options::recursive);
    }
    if (o.missing > 0 && (!c.copytruncate || c.rotated_matched)) {
      std::cout << ins[i]->Log("transporter").substr(0, 4000) << "\n";
    }
  }
}

// A line appended to a tracked file reaches the receiver within the batch
// wait (interval_seconds; 2 s when it is 0) plus a second, with the default
// pass interval (30 s).
TEST(Logrotate, AppendedLineArrivesWithinTheBatchWait) {
  for (const int interval : {1, 0}) {
    SCOPED_TRACE(interval);
    const auto bound = std::chrono::seconds(interval > 0 ? interval : 2) + 1s;
    Installation in;
    in.WriteConf({{"datasource",
                   {{{"app_id", "app1"},
                     {"data_type", "qv"},
                     {"type", "file"},
                     {"interval_seconds", interval},
                     {"file_patterns", {(in.logs() / "*.log").string()}}}}}});
    in.Append("a.log", 0, 1);
    ASSERT_EQ(in.Ferrow({"start"}).exit_code, 0);
    ASSERT_TRUE(WaitFor([&] { return in.Accepted() >= 1; }, 30s));
    for (int64_t i = 1; i <= 3; ++i) {
      const auto t0 = Clock::now();
      in.Append("a.log", i, 1);
      ASSERT_TRUE(WaitFor([&] { return in.Accepted() >= i + 1; }, 30s));
      const auto took = Clock::now() - t0;
      std::cout << "interval_seconds " << interval << ": line " << i << " arrived after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
      EXPECT_LT(took, bound) << "line " << i;
    }
    (void)in.Ferrow({"stop"});
  }
}

}  // namespace
}  // namespace ferrow::integration_process
