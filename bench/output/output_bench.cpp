// Benchmarks of the http output.
//
//   build-delivery/bench/output/bench_output
//
// BM_BodyAndCompress/<codec>: 1000 qv lines of ~400 bytes go into a sender's
//   batch, which is then closed and compressed (the send itself is cut short
//   by a cancelled token, so no network is involved).
// BM_Deliver/<codec>/threads:N: N senders each deliver 1000-line batches to a
//   ferrow-receiver process on loopback (which decodes, validates and stores
//   them); lines/s here include the receiver's work on the same machine.
// Each run prints lines/s (items_per_second), MB/s of raw lines
// (bytes_per_second), CPU seconds per million lines of this process and the
// peak RSS of this process.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "configurations/records.h"
#include "core/source/input.h"
#include "output/receiver_process.h"
#include "output/register.h"

namespace {

using namespace ferrow;

const char* kCodecs[] = {"none", "gzip", "lz4", "snappy", "lzo"};

std::string QvEvent(int i) {
  return fmt::format(
      R"J({{"#account_id":"acc-{0:08d}","#distinct_id":"dev-{1:06d}","#event_name":"order_paid","#time":"2026-12-15 03:04:05.678","#type":"track","#ip":"10.0.{2}.{3}","properties":{{"order_id":"ord-{0}-x","amount":{4}.50,"currency":"EUR","sku":"sku-{5}","qty":2,"channel":"web","campaign":"winter_sale_2026","ok":true,"page":"/checkout/confirm?step=3&ref=mail","ua":"Mozilla/5.0 (X11; Linux x86_64)"}}}})J",
      i, i % 50000, i % 256, (i / 256) % 256, i % 1000, i % 977);
}

std::vector<source::Input> Lines(int n) {
  std::vector<source::Input> lines;
  auto index = offset::MakeIndexKey("/var/log/app/events.log");
  int64_t pos = 0;
  for (int i = 0; i < n; ++i) {
    offset::Result r;
    r.Content = Bytes::Copy(QvEvent(i));
    r.Index = index;
    r.Offset = pos;
    r.Size = static_cast<int64_t>(r.Content.size()) + 1;
    pos += r.Size;
    source::Input line(std::move(r));
    line.SetLast();
    lines.push_back(std::move(line));
  }
  return lines;
}

configurations::DataSourceConfig Source(const std::string& url, const std::string& codec) {
  configurations::DataSourceConfig cfg;
  cfg.receiver_url = url;
  cfg.app_id = "bench";
  cfg.data_type = "qv";
  cfg.http_compress = codec;
  cfg.http_timeout = "60s";
  cfg.batch = 1000;
  return cfg;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double PeakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void Report(benchmark::State& state, int64_t lines, int64_t bytes, double cpu) {
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(bytes);
  state.counters["cpu_s_per_M_lines"] = lines ? cpu / static_cast<double>(lines) * 1e6 : 0;
  state.counters["peak_rss_MB"] = PeakRssMb();
}

void BM_BodyAndCompress(benchmark::State& state) {
  static const auto lines = Lines(1000);
  int64_t line_bytes = 0;
  for (const auto& l : lines) line_bytes += l.Size();
  output::RegisterBuiltins();
  auto cfg = Source("http://127.0.0.1:1/ferrow", kCodecs[state.range(0)]);
  auto out = std::move(output::NewOutput(cfg, "sender0").value());
  (void)out->Init(cfg);
  sync::CancelToken stopped;
  stopped.Cancel();
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    for (const auto& l : lines) out->FillData(l);
    benchmark::DoNotOptimize(out->Send(stopped));
    out->FlushRecords();
  }
  Report(state, state.iterations() * 1000, state.iterations() * line_bytes, CpuSeconds() - cpu0);
  state.SetLabel(kCodecs[state.range(0)]);
}
BENCHMARK(BM_BodyAndCompress)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

#ifdef FERROW_RECEIVER_BIN
std::unique_ptr<ferrow::testing::ReceiverProcess> g_receiver;

void BM_Deliver(benchmark::State& state) {
  static const auto lines = Lines(1000);
  int64_t line_bytes = 0;
  for (const auto& l : lines) line_bytes += l.Size();
  output::RegisterBuiltins();
  auto cfg = Source(g_receiver->Url("/ferrow"), kCodecs[state.range(0)]);
  auto out = std::move(output::NewOutput(cfg, "sender" + std::to_string(state.thread_index())).value());
  (void)out->Init(cfg);
  sync::CancelToken token;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    for (const auto& l : lines) out->FillData(l);
    if (!out->Send(token).ok()) state.SkipWithError("send failed");
    out->FlushRecords();
  }
  if (state.thread_index() == 0) {
    // Process CPU of all sender threads (the receiver is another process).
    Report(state, state.iterations() * 1000 * state.threads(), state.iterations() * line_bytes * state.threads(),
           CpuSeconds() - cpu0);
  }
  state.SetLabel(kCodecs[state.range(0)]);
}
BENCHMARK(BM_Deliver)->DenseRange(0, 4)->Threads(1)->Threads(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
#ifdef FERROW_RECEIVER_BIN
  // Stored records are discarded with the receiver's temporary folder.
  g_receiver = std::make_unique<ferrow::testing::ReceiverProcess>(FERROW_RECEIVER_BIN);
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef FERROW_RECEIVER_BIN
  g_receiver.reset();
#endif
  return 0;
}
