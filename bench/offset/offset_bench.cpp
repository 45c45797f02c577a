// Offset tracker benchmarks.
//
//   BM_MergeOneCore/<senders>   the senders' batches handed over from one thread
//                               in a random interleaving: ranges merged per CPU
//                               second of that thread (items_per_second).
//   BM_MergeThreads/<senders>   the same batches handed over by <senders> threads
//                               at once (contention on the file's lock); rates per
//                               wall second and per process CPU second.
//   BM_Export/10000             ExportOffsetsMap of 10,000 tracked files (encode,
//                               write, fsync, rename, rotation copy).
//   BM_Encode/10000             the encoding of the same state alone.
//   BM_HandOver/<journal>/<batch>  1,000,000 lines of one file handed over by 3
//                               senders (random interleaving, <batch> lines per
//                               hand-over) into a map loaded from its offset
//                               file, without (0) and with (1) the journal
//                               (one record and one write per hand-over):
//                               cpu_s is the CPU time per million lines, the
//                               difference between the two the journal's cost.
//
// Counters: items_per_second (ranges/s), bytes_per_second (file bytes covered
// per second), cpu_s (process CPU seconds per iteration), peak_rss_mb.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"
#include "offset/heapoffset/offsets_map.h"
#include "offset/meta.h"

namespace {

using namespace ferrow;
namespace fs = std::filesystem;

// With 120 bytes per line the ranges cover 0 to 120,000,000, the committed offset that the merge
// benchmarks check for.
constexpr int kLines = 1000000;
constexpr int kBatch = 1000;
constexpr int64_t kLineBytes = 120;

// The process id in the name keeps concurrent runs apart. Removal uses the error_code overload, so
// a failed delete does not throw out of the destructor.
struct Workdir {
  fs::path dir;
  Workdir() {
    dir = fs::temp_directory_path() / fmt::format("ferrow-bench-offset-{}", ::getpid());
    fs::create_directories(dir);
  }
  ~Workdir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Created on first use and destroyed at normal program exit, so all benchmarks share one
// directory.
Workdir& work() {
  static Workdir w;
  return w;
}

// Counts all threads of the process, which BM_MergeThreads needs to include its senders' work.
double cpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// This is a high-water mark of the process: a later benchmark reports at least the peak of those
// that ran before it. Linux gives the value in KiB, hence the division.
double peakRssMb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Lines of one file spread over senders by a user hash; each sender's lines cut
// into batches in file order. Returned per sender.
std::vector<std::vector<std::vector<offset::Offset>>> makeBatches(int senders, const offset::IndexKey& key,
                                                                  int batch = kBatch) {
  std::vector<std::vector<std::vector<offset::Offset>>> out(senders);
  // Holds the batch still being filled for each sender.
  std::vector<std::vector<offset::Offset>> open(senders);
  // The fixed seed gives the same spread of lines in every run, so results stay comparable.
  std::mt19937 rng(42);
  for (int i = 0; i < kLines; ++i) {
    int s = static_cast<int>(rng() % senders);
    offset::Offset o;
    o.Start = i * kLineBytes;
    o.End = o.Start + kLineBytes;
    o.Name = key;
    open[s].push_back(o);
    // The exchange hands over the full batch and leaves an empty vector to fill next.
    if (static_cast<int>(open[s].size()) == batch) out[s].push_back(std::exchange(open[s], {}));
  }
  // Passes on the partly filled batches. Without them some lines would be missing and the check
  // for one merged range would fail.
  for (int s = 0; s < senders; ++s) {
    if (!open[s].empty()) out[s].push_back(std::move(open[s]));
  }
  return out;
}

// The file is created empty and is never filled here; the ranges handed to the map are made up and
// do not depend on its content.
std::string trackedFile() {
  std::string path = (work().dir / "app.log").string();
  if (!fs::exists(path)) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fclose(f);
  }
  return path;
}

// The committed offset ("Latest") of a file in the map's persisted state.
int64_t committed(heapoffset::OffsetsMap& m, const std::string& path) {
  // Reads the result back through the encoded offset file text, so the check covers what would be
  // persisted. A path that is not in it gives -1, which can never equal the expected offset.
  const auto latest = offset::ParseLatestMap(m.EncodeOffsetFile(), "fname");
  auto it = latest.find(path);
  return it == latest.end() ? -1 : it->second;
}

std::shared_ptr<heapoffset::OffsetsMap> newMap(const std::string& name) {
  return std::make_shared<heapoffset::OffsetsMap>("bench", (work().dir / name / "offset.json").string(),
                                                  (work().dir / name / "file.sent").string(), "fname", 10);
}

void BM_MergeOneCore(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  const std::string path = trackedFile();
  auto key = offset::MakeIndexKey(path);
  auto batches = makeBatches(senders, key);
  // A fixed random interleaving of the senders' deliveries.
  std::vector<int> order;
  {
    // Counts the batches each sender still has to deliver. A draw for a sender with none left is
    // thrown away, so the order names each sender exactly as often as it has batches.
    std::vector<size_t> left(senders);
    for (int s = 0; s < senders; ++s) left[s] = batches[s].size();
    std::mt19937 rng(7);
    size_t total = 0;
    for (auto n : left) total += n;
    while (order.size() < total) {
      int s = static_cast<int>(rng() % senders);
      if (left[s] == 0) continue;
      --left[s];
      order.push_back(s);
    }
  }
  double cpu = 0;
  for (auto _ : state) {
    auto m = newMap("merge");
    // Position of the next batch per sender. It restarts with each new map, and every sender's
    // batches arrive in file order while the senders mix.
    std::vector<size_t> next(senders, 0);
    double c0 = cpuSeconds();
    for (int s : order) m->UpdateOffsetRecords(batches[s][next[s]++]);
    cpu += cpuSeconds() - c0;
    // The check encodes and parses the whole state, so it runs with the timer paused and after the
    // CPU time has been taken.
    state.PauseTiming();
    if (committed(*m, path) != kLines * kLineBytes) state.SkipWithError("not merged into one range");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * kLines * kLineBytes);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_MergeOneCore)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_MergeThreads(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  const std::string path = trackedFile();
  auto key = offset::MakeIndexKey(path);
  auto batches = makeBatches(senders, key);
  double cpu = 0;
  for (auto _ : state) {
    auto m = newMap("threads");
    double c0 = cpuSeconds();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      // The sender number is captured by value because the loop changes it. The references stay
      // valid, since all threads are joined within the same iteration.
      threads.emplace_back([&, s] {
        for (auto& b : batches[s]) m->UpdateOffsetRecords(b);
      });
    }
    // All senders must be finished before the CPU time is read and the result checked. Starting
    // and joining the threads is part of both measurements.
    for (auto& t : threads) t.join();
    cpu += cpuSeconds() - c0;
    state.PauseTiming();
    if (committed(*m, path) != kLines * kLineBytes) state.SkipWithError("not merged into one range");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * kLines * kLineBytes);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["ranges_per_cpu_s"] = static_cast<double>(kLines) * static_cast<double>(state.iterations()) / cpu;
  state.counters["peak_rss_mb"] = peakRssMb();
}
// Real time is needed because the main thread mostly waits in join, so its own CPU time would say
// little about the merge.
BENCHMARK(BM_MergeThreads)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 tracked files, each with a delivered prefix and one range beyond a gap.
std::shared_ptr<heapoffset::OffsetsMap> mapOfFiles(int files, const std::string& name) {
  std::string content = "{";
  for (int i = 0; i < files; ++i) {
    // File 0, for example, gets the ranges 0 to 1,000,000 and 1,100,000 to 1,200,000 with a size
    // of 5,000,000, which leaves a gap of 100,000 bytes.
    content += fmt::format(
        "\"/var/log/app/service-{:05}.log\":{{\"Offsets\":[{{\"Start\":0,\"End\":{}}},{{\"Start\":{},\"End\":{}}}],"
        "\"Size\":{},\"Fname\":\"/var/log/app/service-{:05}.log\",\"Inode\":\"2049_{}\","
        "\"LastUpdated\":\"2026-12-15T02:54:47.123456789Z\"}},",
        i, 1000000 + i, 1100000 + i, 1200000 + i, 5000000 + i, i, 100000 + i);
  }
  // Replaces the comma after the last entry with the closing brace. This needs at least one file:
  // with none it would overwrite the opening brace.
  content.back() = '}';
  content += "\nfname\n";
  const fs::path dir = work().dir / name;
  fs::create_directories(dir);
  FILE* f = std::fopen((dir / "offset.json").c_str(), "w");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return heapoffset::LoadOffsetsFromFile("bench", (dir / "offset.json").string(), (dir / "file.sent").string(),
                                         "fname", 10, nullptr);
}

void BM_Export(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  auto m = mapOfFiles(files, "export");
  // One export before the loop, so that the first timed export, like the later ones, follows an
  // earlier one.
  m->ExportOffsetsMap();
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    m->ExportOffsetsMap();
    cpu += cpuSeconds() - c0;
  }
  state.SetItemsProcessed(state.iterations() * files);
  // The state does not change between exports, so the size of one encoding stands for each
  // iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m->EncodeOffsetFile().size()));
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_Export)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encode(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  auto m = mapOfFiles(files, "encode");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = m->EncodeOffsetFile();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * files);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_Encode)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandOver(benchmark::State& state) {
  const bool journal = state.range(0) != 0;
  const int batch = static_cast<int>(state.range(1));
  constexpr int kSenders = 3;
  const std::string path = trackedFile();
  auto key = offset::MakeIndexKey(path);
  auto batches = makeBatches(kSenders, key, batch);
  // Pairs of sender and batch index, worked out beforehand so that the measured loop only hands
  // over. Batches of 100 lines give about 10,000 hand-overs, batches of 1000 about 1000.
  std::vector<std::pair<int, size_t>> order;
  {
    std::vector<size_t> next(kSenders, 0);
    std::mt19937 rng(7);
    size_t total = 0;
    for (auto& b : batches) total += b.size();
    while (order.size() < total) {
      const int s = static_cast<int>(rng() % kSenders);
      if (next[s] == batches[s].size()) continue;
      order.emplace_back(s, next[s]++);
    }
  }
  double cpu = 0;
  uint64_t journal_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = work().dir / "handover";
    // Removes what the previous iteration left, so each load starts without an offset file or
    // journal instead of picking up ranges that were already merged.
    fs::remove_all(dir);
    heapoffset::Settings settings;
    settings.journal = journal;
    auto m = heapoffset::LoadOffsetsFromFile("bench", (dir / "offset.json").string(), (dir / "file.sent").string(),
                                             "fname", kSenders, nullptr, settings);
    state.ResumeTiming();
    const double c0 = cpuSeconds();
    for (auto [s, i] : order) m->UpdateOffsetRecords(batches[s][i]);
    cpu += cpuSeconds() - c0;
    state.PauseTiming();
    if (committed(*m, path) != kLines * kLineBytes) state.SkipWithError("not merged into one range");
    // Overwritten in each iteration, so the counter shows the journal of the last one, not a sum.
    // Without the journal it stays 0.
    if (journal) journal_bytes = fs::file_size(dir / "offset.journal");
    // Destroys the map while the timer is paused, which keeps its teardown out of the time and
    // comes before the next iteration deletes the directory.
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["journal_mb"] = static_cast<double>(journal_bytes) / 1e6;
}
// Each batch size runs without and with the journal, so the pairs differ in that setting alone.
BENCHMARK(BM_HandOver)
    ->ArgNames({"journal", "batch"})
    ->Args({0, 100})
    ->Args({1, 100})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
