// The middleware chain on the hot path: realistic ~400-byte qv events laid out
// like the file reader does (slices of one padded chunk), run through the
// chain built from a data-source record.
//
//   build-*/bench/bench_middleware [--benchmark_filter=Qv]
//
// Per benchmark: ns per line (Time column), lines/s (items_per_second), MB/s
// (bytes_per_second); at the end the process's CPU seconds and peak RSS.

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "configurations/records.h"
#include "core/source/input.h"
#include "middleware/middleware.h"

namespace {

using namespace ferrow;

// RunChain cycles through a pool of this many prebuilt events, so a run with more iterations sees
// the same lines again and formatting never falls into the timed loop.
constexpr size_t kLines = 20000;

std::string QvEvent(size_t i) {
  std::string line = fmt::format(
      R"({{"#account_id":"acc-{:05d}","#distinct_id":"user-{:07d}","#type":"track","#time":"2026-12-15 03:26:47.{:03d}",)"
      R"("#ip":"10.1.{}.{}","#event_name":"purchase","#event_id":"evt-{:010d}","properties":{{"#os":"Linux",)"
      R"("#lib":"ferrow","product_id":{},"price":19.99,"quantity":3,"currency":"USD","channel":"{}","level":"info",)"
      R"("is_new":true,"tags":["promo","spring"],"referrer":"https://shop.example.com/p?id={}&src=mail",)"
      R"("session":"s-{:016x}","score":1.0e2}}}})",
      i % 50000, i % 1000000, i % 1000, (i / 256) % 256, i % 256, i, 10000 + i % 5000, (i % 3 == 0) ? "web" : "app",
      i, i * 2654435761u);
  while (line.size() < 398) line.insert(line.size() - 2, " ");
  line += "\n";
  return line;
}

// The time is an unquoted number whose last three digits come from i, for example 1765769207005
// for i = 5. The template is shorter than 398 bytes, so padding and the newline bring each line to
// 399 bytes.
std::string SensorEvent(size_t i) {
  std::string line = fmt::format(
      R"({{"distinct_id":"user-{:07d}","OriginalId":"o-{}","time":1765769207{:03d},"type":"track","event":"purchase",)"
      R"("project":"shop","properties":{{"$os":"Linux","$lib":"ferrow","product_id":{},"price":19.99,"quantity":3,)"
      R"("currency":"USD","channel":"web","referrer":"https://shop.example.com/p?id={}&src=mail","session":"s-{:016x}"}}}})",
      i % 1000000, i, i % 1000, 10000 + i % 5000, i, i * 2654435761u);
  while (line.size() < 398) line.insert(line.size() - 2, " ");
  line += "\n";
  return line;
}

// All lines in one padded chunk, as the reader hands them out.
std::vector<source::Input> Lines(std::string (*make)(size_t)) {
  std::string all;
  // Positions are kept instead of pointers, because appending to the string can move its buffer.
  // The chunk can be made only once the total size is known.
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < kLines; ++i) {
    const std::string l = make(i);
    spans.emplace_back(all.size(), l.size());
    all += l;
  }
  auto chunk = Chunk::Make(all.size());
  std::memcpy(chunk->data(), all.data(), all.size());
  auto key = offset::MakeIndexKey("/data/app.log");
  std::vector<source::Input> lines;
  lines.reserve(kLines);
  for (auto [at, len] : spans) {
    offset::Result r;
    r.Content = Bytes(chunk, chunk->data() + at, len);
    r.Index = key;
    // Offset and size describe the line's place in the chunk as if it were the file, newline
    // included: the second sensor line starts at 399.
    r.Offset = static_cast<int64_t>(at);
    r.Size = static_cast<int64_t>(len);
    lines.emplace_back(std::move(r));
  }
  return lines;
}

// Each byte is mixed in by multiplying first and then XORing, with 32-bit wrap-around. The modulo
// keeps the result in 0 to senders - 1, so senders must not be zero. An empty key skips the loop
// and gives 2166136261 % 5 = 1 for five senders.
middleware::SenderIndexFn Fnv(int64_t senders) {
  return [senders](std::string_view key) -> Result<int64_t> {
    uint32_t h = 2166136261u;
    for (unsigned char c : key) h = (h * 16777619u) ^ c;
    return static_cast<int64_t>(h % static_cast<uint32_t>(senders));
  };
}

// Takes its own copy of the configuration, as it overwrites the type. A chain that cannot be built
// ends the benchmark with an error before any line is timed.
void RunChain(benchmark::State& state, configurations::DataSourceConfig cfg, std::string (*make)(size_t)) {
  middleware::RegisterAll();
  cfg.type = "file";
  auto chain = middleware::Wrapper(cfg, Fnv(5));
  if (!chain) {
    state.SkipWithError(chain.error().text().c_str());
    return;
  }
  // Static, because the library may call a benchmark function several times while it looks for an
  // iteration count. The first call builds both pools, outside the timed loop.
  static const auto qv_lines = Lines(QvEvent);
  static const auto sensor_lines = Lines(SensorEvent);
  // Every generator other than QvEvent selects the sensor pool, so a third generator needs its own
  // pool and case here.
  const auto& lines = make == QvEvent ? qv_lines : sensor_lines;
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    // Handle gets a fresh copy, which leaves the pool unchanged for the next round. The copy is
    // made inside the loop and is part of the reported time per line.
    source::Input line = lines[i];
    if (++i == lines.size()) i = 0;
    Status s = (*chain)->Handle(line);
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    bytes += line.OriginData().Size;
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

configurations::DataSourceConfig Qv() {
  configurations::DataSourceConfig cfg;
  cfg.data_type = "qv";
  return cfg;
}

void BM_QvUnchanged(benchmark::State& state) { RunChain(state, Qv(), QvEvent); }

void BM_QvAddUUID(benchmark::State& state) {
  auto cfg = Qv();
  cfg.add_uuid = true;
  RunChain(state, cfg, QvEvent);
}

void BM_QvSourceMarker(benchmark::State& state) {
  auto cfg = Qv();
  cfg.data_source_marker = "edge-eu-1";
  RunChain(state, cfg, QvEvent);
}

// Events with i divisible by 3 carry the channel "web" and the others "app", so both string values
// in the map occur in the input, while the number 7.0 does not.
void BM_QvAppPipe(benchmark::State& state) {
  auto cfg = Qv();
  configurations::AppPipe pipe;
  pipe.attribute = "channel";
  pipe.default_ = "app-default";
  pipe.easy_map["app-web"] = {nlohmann::json("web")};
  pipe.easy_map["app-mobile"] = {nlohmann::json("app"), nlohmann::json(7.0)};
  cfg.app_pipe = pipe;
  RunChain(state, cfg, QvEvent);
}

// The generated events all have the level "info", while the filter names "debug", so the two
// values differ on every line.
void BM_QvBlackFilter(benchmark::State& state) {
  auto cfg = Qv();
  cfg.filters.push_back({"properties.level", "debug", "string", false});
  RunChain(state, cfg, QvEvent);
}

void BM_Sensor(benchmark::State& state) {
  configurations::DataSourceConfig cfg;
  cfg.data_type = "sensor";
  RunChain(state, cfg, SensorEvent);
}

BENCHMARK(BM_QvUnchanged);
BENCHMARK(BM_QvAddUUID);
BENCHMARK(BM_QvSourceMarker);
BENCHMARK(BM_QvAppPipe);
BENCHMARK(BM_QvBlackFilter);
BENCHMARK(BM_Sensor);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the flags it knows; a mistyped one is reported here and ends
  // the program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User and system time of the whole process, which includes building the line pools and the
  // library's trial runs.
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("process: cpu_seconds=%.2f peak_rss_mb=%.1f\n", cpu, static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
