// Reading benchmark of the file source.
//
// Generates a file of 400-byte JSON lines (64 MiB by default; --input_mb=1024
// for the 1 GB run), reads it through input::file::Input (one pass: discovery, the
// reader, the line queue of send_thread_num x 10 lines) into a consumer thread
// that drops the lines, and times `cat file > /dev/null` on the same file in
// the same run (warm page cache). The file is deleted at the end.
//
//   build-perf/bench/bench_input [--input_mb=1024] [--send_threads=N] [--batch_lines=N] [--queue_spin_us=N]
//                                [--block_kb=N]
//                                [--benchmark_...]
//
// --send_threads sizes the line queue (10 lines per send thread, 10 by
// default); a large value shows the reader's cost without the hand-over.
//
// Reports lines/s and bytes/s (wall), the reader thread's and the consumer's
// CPU seconds, the reader's bytes per CPU second, cat's throughput, the ratio,
// and the peak RSS.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "configurations/records.h"
#include "eventbus/eventbus.h"
#include "input/file/input.h"
#include "log/log.h"
#include "offset/heapoffset/offsets_map.h"
#include "offset/meta.h"

namespace fs = std::filesystem;
using namespace ferrow;

namespace {

int64_t g_input_mb = 64;
int64_t g_send_threads = 10;  // the line queue holds 10 lines per send thread
fs::path g_dir;
fs::path g_file;
input::file::Settings g_settings;
constexpr size_t kLineSize = 400;

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double PeakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Bounded: exactly input_mb MiB of 400-byte lines (rounded down to whole lines).
void Generate() {
  const int64_t total = g_input_mb * 1024 * 1024;
  const int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  std::string buf;
  buf.reserve(4 << 20);
  int64_t written = 0;
  int64_t n = 0;
  while (written + static_cast<int64_t>(kLineSize) <= total) {
    char head[160];
    const int h = std::snprintf(head, sizeof(head),
                                "{\"#account_id\":\"acc%08lld\",\"#event_name\":\"page_view\",\"#time\":"
                                "\"2024-01-01 00:00:00.000\",\"properties\":{\"seq\":%lld,\"pad\":\"",
                                static_cast<long long>(n % 100000), static_cast<long long>(n));
    buf.append(head, static_cast<size_t>(h));
    buf.append(kLineSize - static_cast<size_t>(h) - 4, 'x');
    buf.append("\"}}\n");
    written += static_cast<int64_t>(kLineSize);
    ++n;
    if (buf.size() >= (4u << 20)) {
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
      buf.clear();
    }
  }
  if (!buf.empty() && ::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
  ::close(fd);
}

double CatSeconds() {
  const std::string cmd = "cat '" + g_file.string() + "' > /dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FileSourceRead(benchmark::State& state) {
  configurations::DataSourceConfig cfg;
  cfg.app_id = "bench";
  cfg.type = "file";
  cfg.send_thread_num = g_send_threads;
  cfg.file_patterns = {g_file.string()};
  const int64_t size = static_cast<int64_t>(fs::file_size(g_file));
  // Warm the page cache, then time cat.
  CatSeconds();
  double cat_s = 0;
  for (int i = 0; i < 3; ++i) {
    const double s = CatSeconds();
    if (cat_s == 0 || s < cat_s) cat_s = s;
  }

  double reader_cpu = 0;
  double consumer_cpu = 0;
  double wall = 0;
  int64_t lines = 0;
  int iter = 0;
  for (auto _ : state) {
    const fs::path meta_dir = g_dir / ("meta" + std::to_string(iter++));
    auto meta = offset::LoadOffset(cfg, "fname", meta_dir.string());
    auto in = input::file::Input::New(meta, cfg, g_settings);
    if (!in) {
      state.SkipWithError("no source");
      return;
    }
    auto q = (*in)->ReadLine();
    std::atomic<int64_t> got{0};
    std::atomic<double> ccpu{0};
    sync::CancelToken stop;
    std::thread consumer([&] {
      std::vector<offset::Result> batch;
      batch.reserve(1024);
      int64_t n = 0;
      while (true) {
        batch.clear();
        if (q.lines->RecvBatch(batch, 1024, stop) != sync::ChanStatus::kOk) break;
        n += static_cast<int64_t>(batch.size());
      }
      got = n;
      ccpu = ThreadCpu();
    });
    sync::CancelToken token;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ThreadCpu();
    (*in)->statLogPath(token);
    reader_cpu += ThreadCpu() - c0;
    while (q.lines->size() > 0) std::this_thread::yield();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop.Cancel();
    consumer.join();
    consumer_cpu += ccpu;
    lines += got;
    (void)(*in)->Close();
    fs::remove_all(meta_dir);
  }
  const double iters = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(size * iters));
  state.SetItemsProcessed(lines);
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["lines_per_s"] = static_cast<double>(lines) / wall;
  state.counters["MB_per_s"] = static_cast<double>(size) * iters / wall / 1e6;
  state.counters["reader_cpu_s"] = reader_cpu / iters;
  state.counters["consumer_cpu_s"] = consumer_cpu / iters;
  state.counters["reader_MB_per_cpu_s"] = static_cast<double>(size) * iters / reader_cpu / 1e6;
  state.counters["cat_MB_per_s"] = static_cast<double>(size) / cat_s / 1e6;
  state.counters["ratio_to_cat"] = (static_cast<double>(size) * iters / wall) / (static_cast<double>(size) / cat_s);
  state.counters["peak_rss_MB"] = PeakRssMb();
}

BENCHMARK(BM_FileSourceRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--send_threads=", 15) == 0) {
      g_send_threads = std::max<int64_t>(1, std::atoll(argv[i] + 15));
      continue;
    }
    if (std::strncmp(argv[i], "--batch_lines=", 14) == 0) {
      g_settings.batch_lines = static_cast<size_t>(std::max<int64_t>(1, std::atoll(argv[i] + 14)));
      continue;
    }
    if (std::strncmp(argv[i], "--queue_spin_us=", 16) == 0) {
      g_settings.queue_spin = std::chrono::microseconds(std::max<int64_t>(0, std::atoll(argv[i] + 16)));
      continue;
    }
    if (std::strncmp(argv[i], "--block_kb=", 11) == 0) {
      g_settings.block_size = static_cast<size_t>(std::max<int64_t>(4, std::atoll(argv[i] + 11))) * 1024;
      continue;
    }
    if (std::strncmp(argv[i], "--input_mb=", 11) == 0) {
      g_input_mb = std::max<int64_t>(1, std::atoll(argv[i] + 11));
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  log::SetMinLevel(log::Level::Error);
  heapoffset::Register();
  eventbus::Start();
  char tmpl[] = "/tmp/ferrow-bench-input-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  g_file = g_dir / "bench.log";
  Generate();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
