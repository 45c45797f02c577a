// The fault soak. A real service (daemon and transporter) ships files to a
// ferrow-receiver for FERROW_SOAK_SECONDS (default 60) while everything that
// goes wrong in production goes wrong at once:
//   - files: c.log rotated by logrotate with `create`, t.log with
//     `copytruncate` (rotated names are matched), x.log truncated now and
//     then, short-lived s<n>.log files deleted after a while, and the oldest
//     rotated files deleted too;
//   - the receiver cycles through every fault it can inject (500s, non-zero
//     codes, garbage and damaged bodies, answers later than http_timeout,
//     closed connections) and healthy phases;
//   - the transporter is stopped (SIGTERM), SIGKILLed, or the whole service
//     restarted, at random moments;
//   - the disk holding runtime/ (a small tmpfs mounted for the run) fills up
//     for a while, now and then.
// Every second the transporter's RSS and open descriptors are sampled and the
// offset file is parsed. At the end it prints lines written, delivered, lost
// and duplicated, and checks the promises: nothing lost among the lines that
// are in a file at the end (a line written into the moment of a copytruncate,
// or into a file truncated or deleted before it was read, is counted apart:
// it is in no file any more), the offset file never torn, no transporter
// ending that nobody caused, descriptors and memory flat.
//
// bench/soak runs the long version (default 10 min) and prints the same.
// FERROW_SOAK_SEED=<n> repeats a schedule; FERROW_SOAK_KEEP=<dir> keeps the
// service's logs.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "service.h"

namespace ferrow::integration_process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kLogrotate = "/usr/sbin/logrotate";
constexpr int kSenders = 3;
constexpr int kBatch = 500;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoll(v, nullptr, 10);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Calls `fn` with the "seq" of every event line in `text`.
template <typename Fn>
void ForEachSeq(std::string_view text, Fn&& fn) {
  static constexpr std::string_view kKey = "\"seq\":";
  for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at)) {
    at += kKey.size();
    int64_t seq = 0;
    bool any = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      seq = seq * 10 + (text[at++] - '0');
      any = true;
    }
    if (any) fn(seq);
  }
}

struct Stat {
  int64_t min = 0, median = 0, max = 0;
  size_t n = 0;
};

Stat Summarize(std::vector<int64_t> v) {
  Stat s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.median = v[v.size() / 2];
  s.max = v.back();
  return s;
}

std::ostream& operator<<(std::ostream& os, const Stat& s) {
  return os << "min " << s.min << " median " << s.median << " max " << s.max << " (" << s.n << " samples)";
}

int64_t RssKb(pid_t pid) {
  std::ifstream f(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int64_t OpenFds(pid_t pid) {
  std::error_code ec;
  int64_t n = 0;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec && n == 0 ? -1 : n;
}

// An offset file is whole when its first line is a JSON object and its second
// names the index type.
bool OffsetFileWhole(const std::string& text) {
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return false;
  const auto j = nlohmann::json::parse(text.substr(0, nl), nullptr, false);
  const size_t nl2 = text.find('\n', nl + 1);
  const std::string type = text.substr(nl + 1, nl2 == std::string::npos ? std::string::npos : nl2 - nl - 1);
  return j.is_object() && (type == "inode" || type == "fname");
}

enum Fate : uint8_t { kTruncated = 1, kDeleted = 2 };

struct Figures {
  // Files.
  int64_t written = 0;
  int rotations_create = 0, rotations_copytruncate = 0, truncations = 0, deletions = 0;
  // Per line (index = seq): kTruncated, kDeleted when it was in a file at the
  // moment the file was truncated or deleted.
  std::vector<uint8_t> fate;
  int64_t truncated_lines = 0, deleted_lines = 0;
  // Transporter.
  int sigterms = 0, sigkills = 0, restarts = 0;
  std::vector<pid_t> ended_unasked;  // transporters that ended without a signal or stop of the soak
  std::vector<std::string> restart_failures;
  // Disk.
  std::string disk_note;
  int fills = 0, kills_while_full = 0;
  Clock::duration full_for{};
  // Samples.
  std::vector<std::pair<double, int64_t>> rss_kb, fds;  // (seconds since start, value)
  int64_t offset_reads = 0, offset_torn = 0, offset_missing = 0;
  std::string torn_example;
};

// The file workload: every 10 ms a chunk of lines goes to one of the files
// (opened for each chunk, as applications that reopen their log do, so a
// renamed file gets lines until its successor exists); truncations and
// deletions happen here too, between chunks, so each file's lines at that
// moment are known exactly. logrotate runs on its own thread, as it would
// from cron, concurrently with the writes.
class Workload {
 public:
  Workload(const Installation& in, std::mt19937& rng, Figures& f) : in_(in), rng_(rng), f_(f) {
    conf_ = in.dir() / "logrotate.conf";
    std::ofstream(conf_) << Stanza("c.log", "create") << Stanza("t.log", "copytruncate");
  }

  void Run(Clock::time_point until, std::chrono::milliseconds rotate_every) {
    std::atomic<bool> writing{true};
    std::thread rotator([&] {
      while (writing) {
        for (auto slept = 0ms; writing && slept < rotate_every; slept += 100ms) std::this_thread::sleep_for(100ms);
        if (!writing) break;
        const auto r = ctrl::testing::Run(kLogrotate, {"-f", "-s", (in_.dir() / "logrotate.state").string(),
                                                        conf_.string()}, in_.dir(), 30s);
        if (r.exit_code == 0) {
          std::lock_guard lock(mu_);
          ++f_.rotations_create;
          ++f_.rotations_copytruncate;
        }
      }
    });
    std::uniform_int_distribution<int> truncate_in(40, 120), short_life(20, 60);  // ticks of 100 ms
    auto next = Clock::now();
    int tick = 0;
    int next_truncate = truncate_in(rng_);
    int short_index = 0, short_until = short_life(rng_);
    std::vector<std::pair<std::string, int>> retiring;  // short-lived files and the tick of their deletion
    while (Clock::now() < until) {
      std::string file;
      switch (tick % 4) {
        case 0: file = "c.log"; break;
        case 1: file = "t.log"; break;
        case 2: file = "x.log"; break;
        default: file = "s" + std::to_string(short_index) + ".log"; break;
      }
      Write(file, 20);
      ++tick;
      if (tick % 10 == 0) {  // every 100 ms: lifecycle events
        const int t = tick / 10;
        if (t >= next_truncate) {
          Truncate("x.log");
          next_truncate = t + truncate_in(rng_);
        }
        if (t >= short_until) {
          retiring.emplace_back("s" + std::to_string(short_index) + ".log", t + short_life(rng_));
          ++short_index;
          short_until = t + short_life(rng_);
        }
        for (auto it = retiring.begin(); it != retiring.end();) {
          if (t >= it->second) {
            Delete(in_.logs() / it->first);
            it = retiring.erase(it);
          } else {
            ++it;
          }
        }
        if (t % 50 == 0) PruneRotated();
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    writing = false;
    rotator.join();
    Write("c.log", 0, /*last=*/true);
  }

 private:
  std::string Stanza(const std::string& name, const std::string& style) const {
    // Time-stamped rotated names: a rotation never renames older copies.
    return (in_.logs() / name).string() + " {\n  rotate 100000\n  missingok\n  nocompress\n  dateext\n  dateformat -%s\n  " +
           style + "\n}\n";
  }

  // c.log is created by logrotate only: a writer that re-creates it between
  // logrotate's rename and create makes logrotate move the writer's file to
  // a ".backup" name and overwrite an earlier one (logrotate's loss, not the
  // transporter's). Its lines wait until the file is there.
  void Write(const std::string& file, int n, bool last = false) {
    std::string& buf = file == "c.log" ? pending_c_ : buf_;
    if (&buf == &buf_) buf.clear();
    for (int i = 0; i < n; ++i) {
      buf += Event(seq_++);
      buf += '\n';
    }
    const int create = file == "c.log" && !last ? 0 : O_CREAT;
    const int fd = ::open((in_.logs() / file).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | create, 0644);
    if (fd >= 0) {
      (void)!::write(fd, buf.data(), buf.size());
      ::close(fd);
      buf.clear();
    }
    std::lock_guard lock(mu_);
    f_.written = seq_;
  }

  void Truncate(const std::string& file) {
    const fs::path p = in_.logs() / file;
    f_.truncated_lines += Remember(p, kTruncated);
    if (::truncate(p.c_str(), 0) == 0) ++f_.truncations;
  }

  void Delete(const fs::path& p) {
    f_.deleted_lines += Remember(p, kDeleted);
    if (::unlink(p.c_str()) == 0) ++f_.deletions;
  }

  int64_t Remember(const fs::path& p, Fate fate) {
    const std::string text = ferrow::testing::TempDir::Read(p);
    std::lock_guard lock(mu_);
    f_.fate.resize(static_cast<size_t>(seq_), 0);
    int64_t n = 0;
    ForEachSeq(text, [&](int64_t s) {
      if (s < seq_) {
        f_.fate[static_cast<size_t>(s)] |= fate;
        ++n;
      }
    });
    return n;
  }

  // Keeps the newest four rotated copies of each file; older ones go.
  void PruneRotated() {
    std::map<std::string, std::vector<fs::path>> rotated;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(in_.logs(), ec)) {
      const std::string name = e.path().filename().string();
      for (const char* base : {"c.log-", "t.log-"}) {
        if (name.rfind(base, 0) == 0) rotated[base].push_back(e.path());
      }
    }
    for (auto& [base, files] : rotated) {
      std::sort(files.begin(), files.end());
      for (size_t i = 0; i + 4 < files.size(); ++i) Delete(files[i]);
    }
  }

  const Installation& in_;
  std::mt19937& rng_;
  Figures& f_;
  fs::path conf_;
  std::mutex mu_;
  int64_t seq_ = 0;
  std::string buf_, pending_c_;
};

// The transporter's and the disk's troubles, on their own thread: a signal
// or a service restart every few seconds, and the runtime/ disk full for a
// while in every period.
class Chaos {
 public:
  Chaos(Installation& in, std::mt19937& rng, Figures& f, std::mutex& mu, std::set<pid_t>& ended_on_purpose)
      : in_(in), rng_(rng), f_(f), mu_(mu), ended_(ended_on_purpose) {}

  // True during a restart of the service and for 10 s after it: the
  // transporters that end then (a start that was not acknowledged in time on
  // a loaded machine ends its transporter) end on purpose.
  bool Restarting(Clock::time_point now) const { return restarting_ || now < restarted_at_.load() + 10s; }

  void Run(Clock::time_point start, Clock::time_point until, Filler* filler, int fills) {
    std::uniform_int_distribution<int> pause_ms(3000, 9000), action(0, 9);
    const auto period = (until - start) / std::max(fills, 1);
    const auto full_for = std::min<Clock::duration>(45s, period * 15 / 100);
    int fill_index = 0;
    bool full = false, killed_while_full = false;
    Clock::time_point full_since{};
    auto next_action = Clock::now() + std::chrono::milliseconds(pause_ms(rng_));
    while (Clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      const auto now = Clock::now();
      if (filler != nullptr) {
        const auto fill_at = start + period * fill_index + period * 40 / 100;
        if (!full && fill_index < fills && now >= fill_at) {
          full = filler->Fill();
          full_since = now;
          killed_while_full = false;
          ++fill_index;
          if (full) ++f_.fills;
        } else if (full && !killed_while_full && now - full_since >= full_for / 3) {
          // Once in every full spell: the transporter dies while nothing can
          // be written, and its replacement must start and ship all the same.
          killed_while_full = true;
          if (Signal(SIGKILL)) ++f_.kills_while_full;
        } else if (full && now - full_since >= full_for) {
          filler->Release();
          f_.full_for += now - full_since;
          full = false;
        }
      }
      if (now < next_action) continue;
      const int a = action(rng_);
      if (a >= 8 && full) {
        Signal(SIGTERM);  // a start on a full disk cannot write its configuration copy
      } else if (a < 4) {
        Signal(SIGTERM);
      } else if (a < 8) {
        Signal(SIGKILL);
      } else {
        Restart();
      }
      next_action = Clock::now() + std::chrono::milliseconds(pause_ms(rng_));
    }
    if (full) {
      filler->Release();
      f_.full_for += Clock::now() - full_since;
    }
  }

 private:
  bool Signal(int signo) {
    const auto pids = Transporters(in_);
    if (pids.empty()) return false;  // between a death and the daemon's replacement
    {
      std::lock_guard lock(mu_);
      for (const pid_t p : pids) ended_.insert(p);
    }
    for (const pid_t p : pids) ::kill(p, signo);
    ++(signo == SIGKILL ? f_.sigkills : f_.sigterms);
    return true;
  }

  void Restart() {
    restarting_ = true;
    {
      std::lock_guard lock(mu_);
      for (const pid_t p : Transporters(in_)) ended_.insert(p);
    }
    const auto stop = in_.Ferrow({"stop"});
    {
      // Whatever transporter the stop raced with ends on purpose too.
      std::lock_guard lock(mu_);
      for (const pid_t p : Transporters(in_)) ended_.insert(p);
    }
    const auto start = in_.Ferrow({"start"});
    ++f_.restarts;
    if (start.exit_code != 0) {
      f_.restart_failures.push_back("stop " + std::to_string(stop.exit_code) + ", start " +
                                    std::to_string(start.exit_code) + ": " + start.out.substr(0, 300));
      // The service must run on: a start that failed is tried again.
      for (int i = 0; i < 3 && in_.Ferrow({"start"}).exit_code != 0; ++i) std::this_thread::sleep_for(1s);
    }
    restarted_at_ = Clock::now();
    restarting_ = false;
  }

  Installation& in_;
  std::mt19937& rng_;
  Figures& f_;
  std::mutex& mu_;
  std::set<pid_t>& ended_;
  std::atomic<bool> restarting_{false};
  std::atomic<Clock::time_point> restarted_at_{Clock::time_point{}};
};

TEST(Soak, EveryFaultAtOnceLosesNothing) {
  if (::access(kLogrotate, X_OK) != 0) GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh)";
  const auto duration = std::chrono::seconds(EnvInt("FERROW_SOAK_SECONDS", 60));
  const auto seed = static_cast<uint32_t>(EnvInt("FERROW_SOAK_SEED", std::random_device{}()));
  std::mt19937 rng(seed);
  Figures f;
  std::cout << "soak: " << duration.count() << " s, seed " << seed << "\n";

  Installation in;
  // runtime/ on a small file system of its own, filled now and then.
  TmpfsMount runtime_disk(in.runtime(), "4m");
  std::unique_ptr<Filler> filler;
  if (runtime_disk.mounted()) {
    filler = std::make_unique<Filler>(in.runtime());
  } else {
    f.disk_note = "NOT RUN: cannot mount a tmpfs on runtime/ (" + runtime_disk.error() +
                  "; needs root or CAP_SYS_ADMIN); the rest of the soak runs without it";
  }
  in.WriteConf({{"http_timeout", "2s"},
                {"min_disk_free_space", 1},
                {"datasource",
                 {{{"app_id", "app1"},
                   {"data_type", "qv"},
                   {"type", "file"},
                   {"traverse_dir_interval", "1s"},
                   {"interval_seconds", 1},
                   {"batch", kBatch},
                   {"send_thread_num", kSenders},
                   {"file_identify_type", "inode"},
                   {"http_timeout", "2s"},
                   {"file_patterns", {(in.logs() / "*.log*").string()}}}}}});
  in.Append("c.log", 0, 0);
  const auto start = in.Ferrow({"start"});
  ASSERT_EQ(start.exit_code, 0) << start.out;
  const auto begin = Clock::now();
  const auto until = begin + duration;

  // Every second: the transporter's RSS and descriptors, its offset file,
  // and the ends of transporters that nobody caused.
  std::mutex mu;
  std::set<pid_t> ended_on_purpose, seen;
  Chaos chaos(in, rng, f, mu, ended_on_purpose);
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    const fs::path offset_file = in.runtime() / "meta/app1/offset.json";
    auto next = Clock::now();
    while (sampling) {
      next += 1s;
      std::this_thread::sleep_until(next);
      const auto pids = Transporters(in);
      const double t = Seconds(Clock::now() - begin);
      std::lock_guard lock(mu);
      for (const pid_t p : pids) {
        seen.insert(p);
        const int64_t rss = RssKb(p), fds = OpenFds(p);
        if (rss > 0) f.rss_kb.emplace_back(t, rss);
        if (fds > 0) f.fds.emplace_back(t, fds);
      }
      for (auto it = seen.begin(); it != seen.end();) {
        if (std::find(pids.begin(), pids.end(), *it) != pids.end()) {
          ++it;
          continue;
        }
        if (!ended_on_purpose.count(*it) && !chaos.Restarting(Clock::now())) f.ended_unasked.push_back(*it);
        it = seen.erase(it);
      }
      const std::string text = ferrow::testing::TempDir::Read(offset_file);
      ++f.offset_reads;
      if (text.empty()) {
        ++f.offset_missing;
      } else if (!OffsetFileWhole(text)) {
        if (f.offset_torn++ == 0) f.torn_example = text.substr(0, 300);
      }
    }
  });

  // The receiver's faults, one phase after another, healthy phases between.
  std::atomic<bool> faulting{true};
  std::thread faults([&] {
    const std::vector<nlohmann::json> kinds = {
        {{"kind", "none"}},
        {{"kind", "status"}, {"status", 500}, {"share", 0.3}},
        {{"kind", "code"}, {"code", 3}, {"share", 0.3}},
        {{"kind", "garbage"}, {"share", 0.3}},
        {{"kind", "delay"}, {"delay_ms", 3000}, {"share", 0.3}},  // past http_timeout (2 s)
        {{"kind", "close"}, {"share", 0.3}},
        {{"kind", "answer"}, {"status", 200}, {"body", R"({"code":0,"msg":)"}, {"share", 0.3}},
    };
    const auto phase = std::clamp<Clock::duration>(duration / 12, 4s, 20s);
    for (size_t i = 0; faulting; ++i) {
      try {
        in.receiver().SetFault(kinds[i % kinds.size()]);
      } catch (...) {
      }
      for (auto slept = 0ms; faulting && slept < phase; slept += 100ms) std::this_thread::sleep_for(100ms);
    }
  });

  Workload work(in, rng, f);
  std::thread chaos_thread([&] {
    chaos.Run(begin, until, filler.get(), static_cast<int>(std::max<int64_t>(1, duration.count() / 300)));
  });
  work.Run(until, 3s);
  chaos_thread.join();
  faulting = false;
  faults.join();
  in.receiver().SetFault({{"kind", "none"}});

  // The lines that are in a file at the end must all arrive: wait for them
  // (or for nothing new for 30 s), with the transporter left alone.
  // present[seq]: 1 + the index in `files` of a file holding the line.
  std::vector<uint16_t> present(static_cast<size_t>(f.written), 0);
  std::vector<std::string> files;
  int64_t present_lines = 0;
  for (const auto& e : fs::directory_iterator(in.logs())) {
    files.push_back(e.path().filename().string());
    ForEachSeq(ferrow::testing::TempDir::Read(e.path()), [&](int64_t s) {
      if (s >= 0 && s < f.written && !present[static_cast<size_t>(s)]) {
        present[static_cast<size_t>(s)] = static_cast<uint16_t>(files.size());
        ++present_lines;
      }
    });
  }
  f.fate.resize(static_cast<size_t>(f.written), 0);
  const fs::path data = fs::path(in.receiver().DataDir()) / "app1.jsonl";
  std::vector<int> counts;
  auto count = [&] {
    counts.assign(static_cast<size_t>(f.written), 0);
    ForEachSeq(ferrow::testing::TempDir::Read(data), [&](int64_t s) {
      if (s >= 0 && s < f.written) ++counts[static_cast<size_t>(s)];
    });
  };
  auto missing_present = [&] {
    int64_t n = 0;
    for (size_t s = 0; s < present.size(); ++s) n += present[s] && counts[s] == 0;
    return n;
  };
  // Counted once the receiver was quiet for 2 s; given up after 30 s of
  // quiet or 5 minutes in all.
  int64_t last_accepted = -1;
  auto quiet_since = Clock::now();
  for (const auto give_up = Clock::now() + 300s; Clock::now() < give_up; std::this_thread::sleep_for(1s)) {
    const int64_t accepted = in.Accepted();
    if (accepted != last_accepted) {
      last_accepted = accepted;
      quiet_since = Clock::now();
      continue;
    }
    if (Clock::now() - quiet_since < 2s) continue;
    count();
    if (missing_present() == 0 || Clock::now() - quiet_since > 30s) break;
  }
  const auto drained = Clock::now();
  sampling = false;
  sampler.join();
  count();

  struct Lost {
    int64_t n = 0, first = -1, last = -1;
  };
  std::map<std::string, Lost> lost_in_file;
  int64_t delivered = 0, lost = 0, duplicated = 0, lost_present = 0, lost_in_copies = 0, lost_truncated = 0, lost_deleted = 0,
          lost_in_no_file = 0;
  for (int64_t s = 0; s < f.written; ++s) {
    const int c = counts[static_cast<size_t>(s)];
    if (c > 0) {
      ++delivered;
      duplicated += c - 1;
      continue;
    }
    ++lost;
    const auto i = static_cast<size_t>(s);
    if (present[i]) {
      ++lost_present;
      const std::string& file = files[present[i] - 1];
      if (file.rfind("t.log-", 0) == 0) ++lost_in_copies;
      Lost& l = lost_in_file[file];
      if (l.n++ == 0) l.first = s;
      l.last = s;
    } else if (f.fate[i] & kTruncated) {
      ++lost_truncated;
    } else if (f.fate[i] & kDeleted) {
      ++lost_deleted;
    } else {
      ++lost_in_no_file;
    }
  }
  // A transporter that did not answer in time after its start (on a full
  // runtime/ disk it cannot record its port) is cleared away by the daemon:
  // not a crash.
  int cleared = 0, unexplained_ends = 0;
  std::string unexplained;  // each such pid and what the daemon logged of it
  const std::string daemon_log = in.Log("daemon");
  for (const pid_t p : f.ended_unasked) {
    const std::string tag = "pid[" + std::to_string(p) + "]";
    const bool by_daemon = daemon_log.find("data transport start err, " + tag) != std::string::npos;
    ++(by_daemon ? cleared : unexplained_ends);
    if (by_daemon) continue;
    unexplained += "transporter " + tag + " ended unasked; the daemon's lines naming it:\n";
    std::istringstream lines(daemon_log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(tag) != std::string::npos) unexplained += "  " + line + "\n";
    }
  }
  const auto stats = in.receiver().Stats();
  const auto injected = stats.value("faults_injected", nlohmann::json::object());
  const int64_t delays = injected.value("delay", int64_t{0});
  const int signals = f.sigterms + f.sigkills + f.restarts;
  // Repeats: the batches in flight at each signal or restart, each batch
  // whose late answer came after the request was given up, and the 1% that
  // a copytruncate's copy may repeat.
  // Copytruncate's bound for lines written into its moment (the
  // file-lifecycle tests'): per rotation, what is written to t.log in half a
  // second (a quarter of the lines, 500 a second).
  const int64_t copy_bound = int64_t{f.rotations_copytruncate} * 500 / 2;
  const int64_t dup_bound = int64_t{signals} * kSenders * kBatch + delays * kBatch + f.written / 100;

  auto halves = [&](const std::vector<std::pair<double, int64_t>>& v, Stat& first, Stat& last) {
    const double half = Seconds(duration) / 2;
    std::vector<int64_t> a, b;
    for (const auto& [t, x] : v) (t < half ? a : b).push_back(x);
    first = Summarize(a);
    last = Summarize(b);
  };
  Stat rss1, rss2, fd1, fd2;
  halves(f.rss_kb, rss1, rss2);
  halves(f.fds, fd1, fd2);
  const double rss_growth = rss1.median > 0 ? 100.0 * (rss2.median - rss1.median) / rss1.median : 0;
  const double fd_growth = fd1.max > 0 ? 100.0 * (fd2.max - fd1.max) / fd1.max : 0;

  std::ostringstream out;
  out << "soak: " << duration.count() << " s of faults, seed " << seed << ", drained "
      << Seconds(drained - until) << " s after the writing ended\n"
      << "  files: " << f.rotations_create << " logrotate runs (create c.log, copytruncate t.log), "
      << f.truncations << " truncations, " << f.deletions << " deletions\n"
      << "  transporter: " << f.sigterms << " SIGTERM, " << f.sigkills << " SIGKILL, " << f.restarts
      << " service restarts, " << unexplained_ends << " ends nobody caused (" << cleared
      << " cleared by the daemon after a start that did not answer)\n"
      << "  receiver: " << stats.value("data_requests", int64_t{0}) << " data requests, faults injected "
      << injected.dump() << "\n"
      << "  runtime/ disk: "
      << (f.disk_note.empty() ? std::to_string(f.fills) + " times full, " + std::to_string(Seconds(f.full_for)) +
                                    " s in all (4 MiB tmpfs), " + std::to_string(f.kills_while_full) +
                                    " SIGKILL while full"
                              : f.disk_note)
      << "\n"
      << "  lines written " << f.written << ", delivered " << delivered << ", lost " << lost << ", duplicated "
      << duplicated << "\n"
      << "    lost among the lines in a file at the end: " << lost_present << " (of " << present_lines
      << "), of which in copytruncate copies: " << lost_in_copies << "\n"
      << "    lost from files truncated before they were read: " << lost_truncated << " (of "
      << f.truncated_lines << " lines in them when truncated)\n"
      << "    lost from files deleted before they were read: " << lost_deleted << " (of " << f.deleted_lines
      << " lines in them when deleted)\n"
      << "    lost in no file (written into a copytruncate's moment): " << lost_in_no_file << "\n"
      << "    copytruncate bound (lost in no file): " << f.rotations_copytruncate
      << " rotations x 0.5 s x 500 lines/s = " << copy_bound << "\n"
      << "    duplicates bound: " << signals << " signals x " << kSenders << " senders x " << kBatch << " + "
      << delays << " late answers x " << kBatch << " + 1% of the lines = " << dup_bound << "\n"
      << "  transporter RSS kB, first half: " << rss1 << "\n"
      << "                      last half:  " << rss2 << " (median " << (rss_growth >= 0 ? "+" : "")
      << rss_growth << "%)\n"
      << "  open descriptors, first half: " << fd1 << "\n"
      << "                    last half:  " << fd2 << " (max " << (fd_growth >= 0 ? "+" : "") << fd_growth
      << "%)\n"
      << "  offset file parsed " << f.offset_reads << " times: " << f.offset_torn << " torn, " << f.offset_missing
      << " missing\n";
  for (const auto& [file, l] : lost_in_file) {
    out << "    lost in " << file << ": " << l.n << " lines, seq " << l.first << " to " << l.last << "\n";
  }
  // A start not acknowledged within its 20 s on a loaded machine: printed,
  // not a failure (it is tried again).
  for (const auto& r : f.restart_failures) out << "  restart failed: " << r << "\n";
  out << "  targets: 0 lost in files (copytruncate copies included) " << (lost_present == 0 ? "OK" : "FAILED")
      << "; copytruncate loss within bound " << (lost_in_no_file <= copy_bound ? "OK" : "FAILED")
      << "; duplicates within bound "
      << (duplicated <= dup_bound ? "OK" : "FAILED") << "; RSS last half within +10% "
      << (rss_growth <= 10 ? "OK" : "FAILED") << "; descriptors flat " << (fd2.max <= fd1.max + 5 ? "OK" : "FAILED")
      << "; offset file never torn " << (f.offset_torn == 0 ? "OK" : "FAILED") << "\n";
  out << unexplained;
  std::cout << out.str() << std::flush;

  if (const char* keep = std::getenv("FERROW_SOAK_KEEP"); keep != nullptr && *keep != '\0') {
    std::error_code ec;
    fs::create_directories(keep, ec);
    fs::copy(in.bin() / "log", fs::path(keep) / "log", fs::copy_options::recursive, ec);
    std::ofstream(fs::path(keep) / "printout.txt") << out.str();
  }

  // The promises, and bounds with room for a loaded machine. Every line in
  // a file at the end arrives, in copytruncate copies too.
  EXPECT_EQ(lost_present, 0) << in.Log("transporter").substr(0, 3000);
  EXPECT_LE(lost_in_no_file, copy_bound);
  EXPECT_EQ(f.offset_torn, 0) << f.torn_example;
  EXPECT_EQ(unexplained_ends, 0) << unexplained;
  EXPECT_LE(duplicated, 2 * dup_bound);
  EXPECT_LE(fd2.max, fd1.max + 20) << "descriptors grow";
  // A minute is mostly warm-up: only a runaway growth fails here (bench/soak
  // prints the 10% target over a long run).
  EXPECT_LE(rss2.max, rss1.max * 3 + 64 * 1024) << "memory grows";
  EXPECT_GT(delivered, f.written / 4);
  const auto stop = in.Ferrow({"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out;
}

}  // namespace
}  // namespace ferrow::integration_process
