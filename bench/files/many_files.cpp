// The file source with many files.
//
//   bench_many_files pass [--files 1000,10000,100000] [--full-listing 1] [--dir D]
//     For each count: that many one-line files in one directory, a file
//     source over them (with its offset tracker) and a consumer that drops
//     the lines. Times the first pass (every file new: opened and read) and
//     the following passes (nothing new), wall and CPU seconds. With
//     --full-listing 1 every pass lists the directory even when it did not
//     change (otherwise, as by default, a pass over an unchanged watched
//     directory does not list it again).
//
//   bench_many_files idle [--files 100000] [--window 60] [--busy 1] [--dir D]
//     One-line files shipped by a runner (default settings, traverse
//     interval 30 s) to ferrow-receiver on loopback, in a fresh child
//     process. Once every line arrived and the files went quiet (15 s), the
//     shipping process's CPU over the window (which holds at least one pass)
//     in percent of one core, its RSS now and at its peak. Then the time of
//     one offset export of that many records: the offset file the runner
//     wrote, loaded by a tracker of its own and written again.
//     With --busy 1 a second tracker in the same process (as a second data
//     source has) is kept busy over the window: a range of one file every
//     100 ms, its own export loop. Its threads' CPU ("busy-feed",
//     "busy-export" and its "offset-check") is shown apart and left out of
//     the idle figure: what remains is what the idle files cost meanwhile.
//
//   bench_many_files restore --dir D [--runs 5]
//     A runner's start over the offset file an idle run left in D (its files
//     still in D/data), in a fresh child process per run: the meta and its
//     tracker built as a file source builds them (the offset file read, the
//     latest map and the records restored, the journal opened, the closed-file
//     check), then one offset export of the changed state. Wall and CPU
//     seconds of the restore, the export's seconds, and the growth of peak RSS
//     over the process before it. A single run (--runs 1) stays in the
//     bench's own process, for heap profilers.
//
// Every loop is bounded in count and time.

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/cpu_time.h"
#include "common/receiver_process.h"
#include "common/transporter_setup.h"
#include "configurations/ferrow_config.h"
#include "eventbus/eventbus.h"
#include "input/file/input.h"
#include "log/log.h"
#include "middleware/middleware.h"
#include "offset/heapoffset/offsets_map.h"
#include "offset/meta.h"
#include "output/register.h"
#include "runner/runner.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double PeakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double RssMb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

double Load() {
  double l[1] = {0};
  getloadavg(l, 1);
  return l[0];
}

// `n` files of one ~400-byte line each.
void Generate(const fs::path& dir, int64_t n) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string pad(330, 'x');
  char name[64];
  for (int64_t i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "f%07lld.log", static_cast<long long>(i));
    std::ofstream(dir / name) << "{\"#account_id\":\"a" << i << "\",\"#type\":\"track\",\"#event_name\":\"e\","
                              << "\"properties\":{\"seq\":" << i << ",\"pad\":\"" << pad << "\"}}\n";
  }
}

std::vector<int64_t> Counts(const std::string& text) {
  std::vector<int64_t> out;
  std::stringstream ss(text);
  for (std::string c; std::getline(ss, c, ',');) out.push_back(std::stoll(c));
  return out;
}

int Pass(const fs::path& work, const std::vector<int64_t>& counts, bool full_listing) {
  using namespace ferrow;
  heapoffset::Register();
  std::printf("%9s %13s %13s %13s %13s %15s %12s %7s\n", "files", "first pass s", "first CPU s", "next pass s",
              "next CPU s", "next CPU us/file", "peak RSS MB", "load");
  std::fflush(stdout);
  for (const int64_t n : counts) {
    const fs::path data = work / ("pass-" + std::to_string(n));
    Generate(data, n);
    // A fresh process per count, so that peak RSS belongs to that count.
    const pid_t child = fork();
    if (child == 0) {
      configurations::DataSourceConfig cfg;
      cfg.app_id = "bench";
      cfg.type = "file";
      cfg.send_thread_num = 3;
      cfg.file_patterns = {(data / "*.log").string()};
      auto meta = offset::LoadOffset(cfg, "fname", (work / ("meta-" + std::to_string(n))).string());
      // Progress and alerts dropped: no event bus runs here.
      input::file::Reporting quiet;
      quiet.progress = [](runtime::InputStatus, const sync::CancelToken&) {};
      quiet.alert = [](std::string_view, std::string) {};
      input::file::Settings settings;
      if (full_listing) settings.full_listing_every = 1;
      auto in = input::file::Input::New(meta, cfg, settings, quiet);
      if (!in) _exit(1);
      auto q = (*in)->ReadLine();
      sync::CancelToken stop;
      std::atomic<int64_t> got{0};
      std::thread consumer([&] {
        std::vector<offset::Result> batch;
        while (true) {
          batch.clear();
          if (q.lines->RecvBatch(batch, 1024, stop) != sync::ChanStatus::kOk) break;
          got += static_cast<int64_t>(batch.size());
        }
      });
      sync::CancelToken token;
      auto t0 = std::chrono::steady_clock::now();
      double c0 = CpuSeconds(RUSAGE_THREAD);
      (*in)->statLogPath(token);
      const double first = Seconds(std::chrono::steady_clock::now() - t0);
      const double first_cpu = CpuSeconds(RUSAGE_THREAD) - c0;
      for (int i = 0; i < 100 && got.load() < n; ++i) std::this_thread::sleep_for(50ms);
      // Passes that find nothing new: the steady cost of following n files.
      double next = 1e9;
      double next_cpu = 1e9;
      for (int i = 0; i < 3; ++i) {
        t0 = std::chrono::steady_clock::now();
        c0 = CpuSeconds(RUSAGE_THREAD);
        (*in)->statLogPath(token);
        next = std::min(next, Seconds(std::chrono::steady_clock::now() - t0));
        next_cpu = std::min(next_cpu, CpuSeconds(RUSAGE_THREAD) - c0);
      }
      std::printf("%9lld %13.3f %13.3f %13.3f %13.3f %15.1f %12.1f %7.2f%s\n", static_cast<long long>(n), first,
                  first_cpu, next, next_cpu, next_cpu / static_cast<double>(n) * 1e6, PeakRssMb(), Load(),
                  got.load() < n ? "  INCOMPLETE" : "");
      std::fflush(stdout);
      stop.Cancel();
      consumer.join();
      (void)(*in)->Close();
      _exit(got.load() < n ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    fs::remove_all(data);
    fs::remove_all(work / ("meta-" + std::to_string(n)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

// A second tracker kept busy in this process: one range of one file every
// 100 ms, exported by its own loop every export period, as a second data
// source's tracker would be.
class BusyTracker {
 public:
  explicit BusyTracker(const fs::path& dir) {
    using namespace ferrow;
    fs::remove_all(dir);
    fs::create_directories(dir);
    file_ = (dir / "busy.log").string();
    std::ofstream(file_) << std::string(kSize, 'x');
    map_ = heapoffset::LoadOffsetsFromFile("busy", (dir / "offset.json").string(), (dir / "file.sent").string(),
                                           "fname", 3, nullptr);
    exporter_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "busy-export");
      map_->EventBus(token_);
    });
    feeder_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "busy-feed");
      std::vector<offset::Offset> batch(1);
      batch[0].Name = offset::MakeIndexKey(file_);
      for (int64_t end = 100; end <= kSize && token_.SleepFor(100ms); end += 100) {
        batch[0].Start = end - 100;
        batch[0].End = end;
        map_->UpdateOffsetRecords(batch);
      }
    });
  }
  ~BusyTracker() {
    token_.Cancel();
    feeder_.join();
    exporter_.join();
  }
  // CPU seconds of the threads this tracker runs (its checker is named as
  // every tracker's is, so the idle runner's one counts here too: it does
  // next to nothing with idle files).
  static double CpuSeconds() {
    double s = 0;
    for (const auto& [name, cost] : ferrow::bench::ThreadCosts()) {
      if (name == "busy-feed" || name == "busy-export") s += cost.cpu_s;
    }
    return s;
  }

 private:
  static constexpr int64_t kSize = 1 << 20;  // ten thousand ranges: past any window
  std::string file_;
  std::shared_ptr<ferrow::heapoffset::OffsetsMap> map_;
  ferrow::sync::CancelToken token_;
  std::thread exporter_;
  std::thread feeder_;
};

int IdleRun(const fs::path& work, int64_t n, int window_s, bool busy) {
  using namespace ferrow;
  bench::Receiver rcv = bench::StartReceiver(FERROW_RECEIVER_BIN, work);
  if (rcv.port == 0) {
    std::fprintf(stderr, "cannot start ferrow-receiver\n");
    return 1;
  }
  bench::StartTransporterRegistries();
  input::file::Register();
  heapoffset::Register();
  const fs::path meta = work / "meta";
  fs::remove_all(meta);
  const nlohmann::json config = {
      {"push_url", "http://127.0.0.1:" + std::to_string(rcv.port)},
      {"batch", 1000},
      {"max_batch_size", 5242880},
      {"http_compress", "none"},
      {"datasource",
       {{{"app_id", "bench"},
         {"data_type", "qv"},
         {"type", "file"},
         {"file_patterns", {(work / "data").string() + "/*.log"}}}}}};
  auto cfg = configurations::ParseFerrowConfig(config.dump());
  if (!cfg) {
    std::fprintf(stderr, "configuration: %s\n", cfg.error().message.c_str());
    return 1;
  }
  sync::CancelToken token;
  const auto start = std::chrono::steady_clock::now();
  auto r = std::make_unique<runner::Runner>();
  if (auto st = r->Run(token, cfg->datasource.front(), meta.string()); !st) {
    std::fprintf(stderr, "runner: %s\n", st.error().message.c_str());
    return 1;
  }
  httplib::Client stats("127.0.0.1", rcv.port);
  stats.set_keep_alive(true);
  int64_t got = 0;
  const auto limit = start + 900s;
  while ((got = bench::Accepted(stats)) < n && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100ms);
  const double arrive_s = Seconds(std::chrono::steady_clock::now() - start);
  const double cpu_arrive = CpuSeconds(RUSAGE_SELF);
  // Quiet: records idle, the offset file written, and the second pass (the
  // first after the files were written, which lists their directory again)
  // behind: what follows is the steady state of files that stay idle.
  std::this_thread::sleep_until(std::max(std::chrono::steady_clock::now() + 15s, start + 2 * 30s + 5s));
  std::unique_ptr<BusyTracker> other;
  if (busy) other = std::make_unique<BusyTracker>(work / "busy");
  const double c0 = CpuSeconds(RUSAGE_SELF);
  const double b0 = BusyTracker::CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window_s));
  const double busy_cpu = BusyTracker::CpuSeconds() - b0;
  const double cpu = CpuSeconds(RUSAGE_SELF) - c0 - busy_cpu;
  const double wall = Seconds(std::chrono::steady_clock::now() - t0);
  other.reset();
  const double rss = RssMb();
  const double peak = PeakRssMb();
  std::printf("idle %lld files: all %lld lines in %.1f s (%.2f CPU-s); idle %.2f%% of a core over %.0f s; RSS %.1f MB"
              " (peak %.1f MB)  [load average %.2f]%s\n",
              static_cast<long long>(n), static_cast<long long>(got), arrive_s, cpu_arrive, cpu / wall * 100, wall,
              rss, peak, Load(), got < n ? "  INCOMPLETE" : "");
  if (busy) std::printf("  busy tracker alongside: %.3f CPU-s over the window, left out of the idle figure\n", busy_cpu);
  std::fflush(stdout);
  token.Cancel();
  runner::Stop();
  r.reset();
  kill(rcv.pid, SIGTERM);
  waitpid(rcv.pid, nullptr, 0);
  eventbus::Stop();
  return got < n ? 1 : 0;
}

// One export of the offset file the idle run left, by a tracker of its own.
int ExportTime(const fs::path& work) {
  using namespace ferrow;
  const fs::path dir = work / "export";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path found;
  for (const auto& e : fs::recursive_directory_iterator(work / "meta")) {
    if (e.path().filename() == "offset.json") found = e.path();
  }
  if (found.empty()) {
    std::fprintf(stderr, "no offset.json under %s\n", (work / "meta").c_str());
    return 1;
  }
  fs::copy_file(found, dir / "offset.json");
  heapoffset::Settings hs;
  hs.journal = false;
  const auto l0 = std::chrono::steady_clock::now();
  auto m = heapoffset::LoadOffsetsFromFile("bench", (dir / "offset.json").string(), (dir / "file.sent").string(),
                                           "fname", 3, nullptr, hs);
  const double load_s = Seconds(std::chrono::steady_clock::now() - l0);
  std::string key;
  {
    std::ifstream in(dir / "offset.json");
    std::string first;
    std::getline(in, first);
    const auto j = nlohmann::json::parse(first, nullptr, false);
    if (j.is_object() && !j.empty()) key = j.begin().key();
  }
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    // A state that changed (as after any delivered range) is encoded and written in full.
    m->UpdateFileSize(1000000 + i, key);
    const auto t0 = std::chrono::steady_clock::now();
    m->ExportOffsetsMap();
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - t0));
  }
  // Records taken out of the map one by one (a file replaced, truncated or
  // deleted): the cost of one call at this many records.
  std::vector<std::pair<std::string, std::string>> members;  // key, inode
  {
    std::ifstream in(dir / "offset.json");
    std::string first;
    std::getline(in, first);
    const auto j = nlohmann::json::parse(first, nullptr, false);
    for (auto it = j.begin(); j.is_object() && it != j.end() && members.size() < 1000; ++it) {
      members.emplace_back(it.key(), it.value().value("Inode", ""));
    }
  }
  const auto r0 = std::chrono::steady_clock::now();
  for (const auto& [k, inode] : members) m->Retire(m->Bind(k, k, inode, {}, 0, false));
  const double retire_us =
      members.empty() ? 0 : Seconds(std::chrono::steady_clock::now() - r0) / static_cast<double>(members.size()) * 1e6;
  std::printf("offset export: %.3f s for %.1f MB (%s); restore %.3f s; retire %.1f us per record  [load average %.2f]\n",
              best, static_cast<double>(fs::file_size(dir / "offset.json")) / 1e6, found.c_str(), load_s, retire_us,
              Load());
  return 0;
}

double HwmMb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

int Restore(const fs::path& work, int runs) {
  using namespace ferrow;
  fs::path found;
  for (const auto& e : fs::recursive_directory_iterator(work / "meta")) {
    if (e.path().filename() == "offset.json") found = e.path();
  }
  if (found.empty()) {
    std::fprintf(stderr, "no offset.json under %s (run idle with --dir first)\n", (work / "meta").c_str());
    return 1;
  }
  std::printf("%10s %10s %10s %16s %7s   (%s, %.1f MB)\n", "restore s", "CPU s", "export s", "peak RSS +MB", "load",
              found.c_str(), static_cast<double>(fs::file_size(found)) / 1e6);
  std::fflush(stdout);
  for (int run = 0; run < runs; ++run) {
    const fs::path base = work / "restore";
    fs::remove_all(base);
    fs::create_directories(base / "bench");
    fs::copy_file(found, base / "bench" / "offset.json");
    // A single run stays in this process, where a heap profiler sees it.
    const pid_t child = runs == 1 ? 0 : fork();
    if (child == 0) {
      heapoffset::Register();
      configurations::DataSourceConfig cfg;
      cfg.app_id = "bench";
      cfg.type = "file";
      cfg.send_thread_num = 3;
      cfg.file_patterns = {(work / "data" / "*.log").string()};
      const double hwm0 = HwmMb();
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = CpuSeconds(RUSAGE_SELF);
      auto meta = offset::LoadOffset(cfg, "fname", base.string());
      const double restore_s = Seconds(std::chrono::steady_clock::now() - t0);
      const double cpu_s = CpuSeconds(RUSAGE_SELF) - c0;
      if (!meta || !meta->OffsetsMap || meta->OffsetLatestMap.empty()) _exit(1);
      // A state that changed (as after any delivered range) is encoded and written in full.
      meta->OffsetsMap->UpdateFileSize(12345, meta->OffsetLatestMap.begin()->first);
      const auto e0 = std::chrono::steady_clock::now();
      meta->OffsetsMap->ExportOffsetsMap();
      const double export_s = Seconds(std::chrono::steady_clock::now() - e0);
      std::printf("%10.3f %10.3f %10.3f %16.1f %7.2f\n", restore_s, cpu_s, export_s, HwmMb() - hwm0, Load());
      std::fflush(stdout);
      if (runs == 1) break;
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  fs::remove_all(work / "restore");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_many_files pass|idle|restore [--files N[,N...]] [--window S] [--busy 1] [--full-listing 1]"
                 " [--runs N] [--dir D]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::string files = mode == "pass" ? "1000,10000,100000" : "100000";
  int window = 60;
  fs::path work;
  bool full_listing = false;
  bool busy = false;
  int runs = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--files") files = argv[i + 1];
    else if (k == "--full-listing") full_listing = std::string(argv[i + 1]) == "1";
    else if (k == "--window") window = std::stoi(argv[i + 1]);
    else if (k == "--busy") busy = std::string(argv[i + 1]) == "1";
    else if (k == "--runs") runs = std::stoi(argv[i + 1]);
    else if (k == "--dir") work = argv[i + 1];
  }
  if (mode == "restore" && work.empty()) {
    std::fprintf(stderr, "restore needs the --dir of an idle run\n");
    return 2;
  }
  const bool own_dir = work.empty();
  if (own_dir) work = fs::temp_directory_path() / ("ferrow-bench-files-" + std::to_string(getpid()));
  fs::create_directories(work);
  ferrow::log::SetMinLevel(ferrow::log::Level::Error);
  int rc = 0;
  if (mode == "pass") {
    rc = Pass(work, Counts(files), full_listing);
  } else if (mode == "idle") {
    const int64_t n = Counts(files).front();
    Generate(work / "data", n);
    const pid_t child = fork();
    if (child == 0) _exit(IdleRun(work, n, window, busy));
    int status = 0;
    waitpid(child, &status, 0);
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (rc == 0) rc = ExportTime(work);
  } else if (mode == "restore") {
    rc = Restore(work, runs);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    rc = 2;
  }
  if (own_dir) fs::remove_all(work);
  return rc;
}
