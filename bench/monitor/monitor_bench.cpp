#include <benchmark/benchmark.h>

#include <string>

#include "monitor/prometheus/monitor.h"
#include "monitor/status/status.h"
#include "utils/prometheus/metrics.h"

namespace {

using namespace ferrow;

// One call per delivered batch in the HTTP output.
void BM_AddSendDataCount(benchmark::State& state) {
  const std::string app = "app-" + std::to_string(state.thread_index() % 4);
  for (auto _ : state) utils::prometheus::AddSendDataCount(app, 1000);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddSendDataCount)->Threads(1)->Threads(2)->UseRealTime();

// One reader status through the rendezvous queue into the status task.
void BM_StatusHandOver(benchmark::State& state) {
  monitor::status::RunnerStatus st;
  st.Start();
  int64_t offset = 0;
  for (auto _ : state) {
    st.PublishInputStatus(runtime::NewInputStatus("file-" + std::to_string(offset % 50), -1, 4096, offset));
    offset += 4096;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusHandOver)->UseRealTime();

// A scrape of the monitor: 100 throughput keys plus the host figures.
void BM_MonitorExposition(benchmark::State& state) {
  monitor::status::RunnerStatus st;
  st.Start();
  for (int i = 0; i < 100; ++i) st.PublishInputStatus(runtime::NewInputStatus("file-" + std::to_string(i), 1, 1, 1));
  monitor::prometheus::Config cfg;
  monitor::prometheus::Options opts;
  opts.status = &st;
  auto m = monitor::prometheus::StartAndRun(cfg, opts);
  m->Refresh();
  size_t bytes = 0;
  for (auto _ : state) bytes += m->registry().Expose().size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MonitorExposition);

}  // namespace

BENCHMARK_MAIN();
